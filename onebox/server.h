#ifndef ONEBOX_SERVER_H_
#define ONEBOX_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "onebox/services/registry.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace onebox {

struct TlsMaterial;

// The platform API: every registered service, served on two loopback ports
// at once, one plaintext and one TLS with the onebox's own certificate.
class GrpcServer {
 public:
  // Builds the services and starts listening on 127.0.0.1; a port of 0 picks
  // a free one. Returns null and sets `error` when a port cannot be bound.
  static std::unique_ptr<GrpcServer> Start(const services::ServiceEnv& env,
                                           int plaintext_port, int tls_port,
                                           const TlsMaterial& tls,
                                           std::string* error);
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;
  ~GrpcServer();

  int plaintext_port() const { return plaintext_port_; }
  int tls_port() const { return tls_port_; }

  // Stops accepting calls and cancels the ones still running after a short
  // grace period. Idempotent.
  void Shutdown();

 private:
  GrpcServer() = default;

  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  int plaintext_port_ = 0;
  int tls_port_ = 0;
};

}  // namespace onebox

#endif  // ONEBOX_SERVER_H_

#ifndef ONEBOX_ONEBOX_H_
#define ONEBOX_ONEBOX_H_

#include <memory>
#include <string>

#include "onebox/endpoints.h"
#include "onebox/options.h"

namespace onebox {

class GrpcServer;
class HttpServer;
class State;
namespace conduit {
class ConduitServer;
}  // namespace conduit

// A running onebox: its state, certificates and listeners.
class Onebox {
 public:
  // Opens the data folder (creating it owner-only if missing), prepares the
  // team, its first user and token, and the TLS material, then starts every
  // listener. Returns null and sets `error` on failure; nothing is left
  // running then.
  static std::unique_ptr<Onebox> Start(const Options& options,
                                       std::string* error);
  Onebox(const Onebox&) = delete;
  Onebox& operator=(const Onebox&) = delete;
  ~Onebox();

  // What the onebox prints once it serves, one fact per line, ending with
  // "ready": the addresses, the CA certificate's path and the first token.
  // Tests and scripts read these lines.
  std::string Announcement() const;

  // Stops the listeners (letting running calls finish briefly) and closes
  // the database. Idempotent.
  void Stop();

 private:
  Onebox();

  Endpoints endpoints_;
  std::string ca_cert_path_;
  std::string token_;
  // Declared in dependency order: destruction stops the listeners before
  // the state they use goes away.
  std::unique_ptr<State> state_;
  std::unique_ptr<conduit::ConduitServer> conduit_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<HttpServer> kube_;
  std::unique_ptr<GrpcServer> grpc_;
};

}  // namespace onebox

#endif  // ONEBOX_ONEBOX_H_

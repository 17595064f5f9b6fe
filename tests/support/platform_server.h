#pragma once

// An in-process platform API server on 127.0.0.1 for command tests: the
// test's own service fakes behind a plaintext gRPC port, and a login store
// that points quorin at it.

#include <memory>
#include <string>
#include <vector>

#include "quorin/sys/real_seams.h"
#include "support/fake_seams.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace quorin::testing {

class PlatformServer {
 public:
  explicit PlatformServer(const std::vector<grpc::Service*>& services);
  ~PlatformServer();

  int port() const { return port_; }
  // Logs `f` in to this server (env "onebox", team "acme", user "ann",
  // token "tok", times in UTC) and gives its seams a real channel factory.
  void LogIn(FakeSeams& f);

 private:
  std::unique_ptr<grpc::Server> server_;
  sys::GrpcChannelFactory channels_;
  int port_ = 0;
};

}  // namespace quorin::testing

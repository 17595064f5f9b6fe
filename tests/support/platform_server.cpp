/*
 * Starts a gRPC server around the caller's services and writes a login store holding its address.
 * The constructor must learn the port before LogIn can build that address; the destructor shuts
 * the server down.
 */
#include "support/platform_server.h"

#include <grpcpp/grpcpp.h>

#include <stdexcept>

namespace quorin::testing {

PlatformServer::PlatformServer(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port_);
  for (grpc::Service* service : services) builder.RegisterService(service);
  // Port 0 lets the system pick a free one; port_ is filled in during this call.
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("cannot start the platform fake");
}

PlatformServer::~PlatformServer() { server_->Shutdown(); }

void PlatformServer::LogIn(FakeSeams& f) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  f.WriteStore(R"({"context":"team.test","auths":[{"apiserver":"http://)" +
               address + R"(","env":"onebox","team_id":"acme",
    "username":"ann","token":"tok",
    "settings":{"time_zone":"UTC","time_format":"H:i","date_format":"Y-m-d"},
    "network":{"cluster_urls":{"scheme":"https","base_addr":"k8s.test:443"},
               "team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
  // Only a pointer is handed over, so `f` must not use its channels after this object is gone.
  f.seams().channels = &channels_;
}

}  // namespace quorin::testing

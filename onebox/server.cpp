/*
 * Runs one gRPC server on two ports, plaintext and TLS, with the same service objects behind both.
 * Start collects ports and services in a builder, and only BuildAndStart binds them and fills in
 * the port fields. gRPC keeps plain pointers to the services, so GrpcServer owns them and lets go
 * of the server first.
 */
#include "onebox/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>

#include "onebox/endpoints.h"
#include "onebox/tls.h"

namespace onebox {
namespace {

constexpr auto kShutdownGrace = std::chrono::milliseconds(250);

}  // namespace

std::unique_ptr<GrpcServer> GrpcServer::Start(const services::ServiceEnv& env,
                                              int plaintext_port, int tls_port,
                                              const TlsMaterial& tls,
                                              std::string* error) {
  std::unique_ptr<GrpcServer> server(new GrpcServer());
  grpc::ServerBuilder builder;
  // gRPC sets SO_REUSEPORT by default, which would let a second onebox bind
  // the same fixed port and split the calls between the two.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

  // The builder stores the field's address and writes the bound port there later, so the object
  // must already be at its final place on the heap.
  builder.AddListeningPort(Endpoints::HostPort(plaintext_port),
                           grpc::InsecureServerCredentials(),
                           &server->plaintext_port_);
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({tls.server_key_pem, tls.server_cert_pem});
  builder.AddListeningPort(Endpoints::HostPort(tls_port),
                           grpc::SslServerCredentials(ssl), &server->tls_port_);

  for (services::ServiceFactory factory : services::RegisteredServices()) {
    // Ownership is taken before registering; growth of the vector moves the pointers, not the
    // services.
    server->services_.push_back(factory(env));
    builder.RegisterService(server->services_.back().get());
  }
  server->server_ = builder.BuildAndStart();
  // A port still 0 was not bound. Returning null destroys `server`, whose destructor stops
  // whatever did start.
  if (server->server_ == nullptr || server->plaintext_port_ == 0 ||
      server->tls_port_ == 0) {
    *error = "cannot listen for gRPC on " +
             Endpoints::HostPort(plaintext_port) + " and " +
             Endpoints::HostPort(tls_port);
    return nullptr;
  }
  return server;
}

GrpcServer::~GrpcServer() { Shutdown(); }

void GrpcServer::Shutdown() {
  // Null after an earlier Shutdown or a failed start, which lets the destructor call this again.
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server_->Wait();
  server_.reset();
}

}  // namespace onebox

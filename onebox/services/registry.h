#ifndef ONEBOX_SERVICES_REGISTRY_H_
#define ONEBOX_SERVICES_REGISTRY_H_

#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Service;
}  // namespace grpc

namespace onebox {
class State;
struct Endpoints;
}  // namespace onebox

namespace onebox::services {

// What a platform service is built from. Everything pointed to outlives the
// gRPC server and is safe to use from its threads.
struct ServiceEnv {
  State* state = nullptr;
  std::string team_id;
  const Endpoints* endpoints = nullptr;
  // PEM of the CA that issued the TLS listener's certificate.
  std::string ca_cert_pem;
  // The team's CI server (velmora.ci.v1beta1.Metadata): provider and
  // address; no provider means the team has none yet.
  std::string ci_provider;
  std::string ci_server_url;
  // The namespace a CI registration answers with.
  std::string ci_namespace;
  // Absolute path of the onebox's data folder.
  std::string data_dir;
};

using ServiceFactory = std::unique_ptr<grpc::Service> (*)(const ServiceEnv&);

// Every platform service the onebox serves, plaintext and TLS alike. A new
// service is a file of its own with a factory, plus one line in this list.
std::vector<ServiceFactory> RegisteredServices();

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_REGISTRY_H_

/*
 * Answers a health request with a fixed OK status, the version record and the addresses under
 * which the onebox can be reached. The handler looks at neither the request nor the caller and
 * builds the reply from the environment copied in when the factory ran. That copy still points at
 * the shared Endpoints, and the ports are read from there on every call, so a port set after
 * construction shows up in the next answer.
 */
#include "onebox/services/health_service.h"

#include <grpcpp/grpcpp.h>

#include <string>

#include "onebox/endpoints.h"
#include "onebox/version_record.h"
#include "velmora/health/health.grpc.pb.h"

namespace onebox::services {
namespace {

namespace vh = ::velmora::health;

constexpr char kEnv[] = "onebox";

void SetUrl(vh::URLBase* url, const char* scheme, int port) {
  url->set_scheme(scheme);
  url->set_base_addr(Endpoints::HostPort(port));
}

class HealthService final : public vh::Health::Service {
 public:
  explicit HealthService(const ServiceEnv& env) : env_(env) {}

  // Inside the service class the name Status is this method, hence the
  // qualified ::grpc::Status.
  ::grpc::Status Status(::grpc::ServerContext* /*context*/,
                        const ::velmora::dtypes::VoidRequest* /*request*/,
                        vh::StatusResponse* response) override {
    ::velmora::dtypes::Status* status = response->mutable_status();
    status->set_code("0");
    status->set_status("OK");
    status->set_message("OK");
    FillVersionRecord(response->mutable_version());

    vh::Metadata* metadata = response->mutable_metadata();
    metadata->set_env(kEnv);
    metadata->set_team_id(env_.team_id);
    // Each port is loaded once per call, so the team address, team URL and file URL of one reply
    // agree even if the stored port changes meanwhile.
    const int http_port = env_.endpoints->http_port.load();
    const int grpcs_port = env_.endpoints->grpcs_port.load();
    vh::NetConfig* net = metadata->mutable_net_config();
    net->set_team_addr(Endpoints::HostPort(http_port));
    net->mutable_public_urls()->set_scheme("http");
    net->mutable_public_urls()->set_base_addr(Endpoints::kPublicBase);
    SetUrl(net->mutable_team_urls(), "http", http_port);
    SetUrl(net->mutable_file_urls(), "http", http_port);
    SetUrl(net->mutable_cluster_urls(), "https", grpcs_port);
    SetUrl(net->mutable_in_cluster_urls(), "https", grpcs_port);
    return ::grpc::Status::OK;
  }

 private:
  const ServiceEnv env_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewHealthService(const ServiceEnv& env) {
  return std::make_unique<HealthService>(env);
}

}  // namespace onebox::services

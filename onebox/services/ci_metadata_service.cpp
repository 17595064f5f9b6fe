/*
 * Tells an authenticated caller which CI server the team has, straight from the provider and URL
 * in the service's environment, without touching the database.
 */
#include "onebox/services/ci_metadata_service.h"

#include <grpcpp/grpcpp.h>

#include "onebox/services/caller.h"
#include "velmora/ci/v1beta1/metadata.grpc.pb.h"

namespace onebox::services {
namespace {

namespace vci = ::velmora::ci::v1beta1;
namespace vd = ::velmora::dtypes;

class CIMetadataService final : public vci::Metadata::Service {
 public:
  explicit CIMetadataService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status ServerInfo(::grpc::ServerContext* context,
                            const vd::VoidRequest*,
                            vci::ServerInfoResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    // Either way the call succeeded: clients read the status text.
    status->set_code("0");
    // The provider alone decides whether there is a server; the URL is not examined. On this path
    // provider and server_url stay unset in the response, so a client must look at the status text
    // before using them.
    if (env_.ci_provider.empty()) {
      status->set_status("NOT_FOUND");
      status->set_message("Your team has no CI server yet.");
      return ::grpc::Status::OK;
    }
    status->set_status("OK");
    status->set_message("CI server found.");
    // Both values are passed on exactly as they stand in the environment.
    response->set_provider(env_.ci_provider);
    response->set_server_url(env_.ci_server_url);
    return ::grpc::Status::OK;
  }

 private:
  const ServiceEnv env_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewCIMetadataService(const ServiceEnv& env) {
  return std::make_unique<CIMetadataService>(env);
}

}  // namespace onebox::services

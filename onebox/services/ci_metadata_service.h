#ifndef ONEBOX_SERVICES_CI_METADATA_SERVICE_H_
#define ONEBOX_SERVICES_CI_METADATA_SERVICE_H_

#include <memory>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.ci.v1beta1.Metadata/ServerInfo: the team's CI server as given
// with --ci-server (status text "OK"), or status text "NOT_FOUND" when the
// team has none.
std::unique_ptr<grpc::Service> NewCIMetadataService(const ServiceEnv& env);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_CI_METADATA_SERVICE_H_

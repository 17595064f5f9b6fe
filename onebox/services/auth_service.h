#ifndef ONEBOX_SERVICES_AUTH_SERVICE_H_
#define ONEBOX_SERVICES_AUTH_SERVICE_H_

#include <memory>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.auth.v1beta1.Authentication: Logout, refused unless the request
// names the caller's own team and token.
std::unique_ptr<grpc::Service> NewAuthenticationService(const ServiceEnv& env);

// velmora.auth.v1beta1.Conduit: WhoAmI, the caller with their preferences.
std::unique_ptr<grpc::Service> NewConduitService(const ServiceEnv& env);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_AUTH_SERVICE_H_

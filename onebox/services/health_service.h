#ifndef ONEBOX_SERVICES_HEALTH_SERVICE_H_
#define ONEBOX_SERVICES_HEALTH_SERVICE_H_

#include <memory>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.health.Health: callable without a credential. Tells a client which
// deployment it reached ("onebox"), the team, the onebox's version and where
// the team's sites live. Team, public and file URLs point at the onebox's
// HTTP port, so clients that derive the team address from the team URL base
// (as they do for "onebox") send their Conduit calls here.
std::unique_ptr<grpc::Service> NewHealthService(const ServiceEnv& env);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_HEALTH_SERVICE_H_

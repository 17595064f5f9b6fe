#ifndef ONEBOX_SERVICES_AGENTS_SERVICE_H_
#define ONEBOX_SERVICES_AGENTS_SERVICE_H_

#include <memory>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.ci.v1beta1.Agents: Create registers a CI host of the caller's
// team under its name (registering the same name again replaces it) and
// gives it a code-review user with a new Conduit token, which the team's
// Conduit then accepts; List, Get and Delete read and remove
// registrations (Delete also revokes the host user's tokens).
std::unique_ptr<grpc::Service> NewAgentsService(const ServiceEnv& env);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_AGENTS_SERVICE_H_

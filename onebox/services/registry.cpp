/*
 * Returns the factories as plain function pointers, in a fresh vector on each call. No service is
 * built until a factory is called with a ServiceEnv, and the caller then owns the result.
 */
#include "onebox/services/registry.h"

#include "onebox/services/agents_service.h"
#include "onebox/services/auth_service.h"
#include "onebox/services/ci_metadata_service.h"
#include "onebox/services/cluster_service.h"
#include "onebox/services/credential_service.h"
#include "onebox/services/health_service.h"
#include "onebox/services/ssh_service.h"

namespace onebox::services {

std::vector<ServiceFactory> RegisteredServices() {
  // One service a line.
  // clang-format off
  return {
      &NewHealthService,
      &NewCredentialService,
      &NewClusterService,
      &NewAuthenticationService,
      &NewConduitService,
      &NewCIMetadataService,
      &NewAgentsService,
      &NewSshService,
  };
  // clang-format on
}

}  // namespace onebox::services

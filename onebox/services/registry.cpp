#include "onebox/services/registry.h"

#include "onebox/services/health_service.h"

namespace onebox::services {

std::vector<ServiceFactory> RegisteredServices() {
  return {
      &NewHealthService,
  };
}

}  // namespace onebox::services

#ifndef ONEBOX_SERVICES_CREDENTIAL_SERVICE_H_
#define ONEBOX_SERVICES_CREDENTIAL_SERVICE_H_

#include <map>
#include <memory>
#include <string>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.credential.v1beta1.Credentials: List, Create, Update, Delete of the
// caller's team's cloud credentials, kept in SQLite. Names are unique per
// team; data must hold the keys its provider needs.
std::unique_ptr<grpc::Service> NewCredentialService(const ServiceEnv& env);

// The platform's rule for a credential's keys (provider in any case).
bool CredentialDataValid(const std::map<std::string, std::string>& data,
                         const std::string& provider);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_CREDENTIAL_SERVICE_H_

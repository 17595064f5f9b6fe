#ifndef ONEBOX_SERVICES_CALLER_H_
#define ONEBOX_SERVICES_CALLER_H_

#include <grpcpp/grpcpp.h>

#include <optional>

#include "onebox/services/registry.h"
#include "onebox/state.h"
#include "velmora/dtypes/dtypes.pb.h"

namespace onebox::services {

// The user a call acts for: its one "authorization: Bearer <team>:<token>"
// entry names this onebox's team and a token of one of its users. Nothing
// for a missing, repeated or wrong credential.
std::optional<User> CallerOf(const ::grpc::ServerContext& context,
                             const ServiceEnv& env);

// Fills `status` for a call refused for its credential.
void SetUnauthorized(::velmora::dtypes::Status* status);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_CALLER_H_

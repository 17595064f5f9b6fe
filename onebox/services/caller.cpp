/*
 * Turns a call's authorization metadata into a user, by taking the credential apart and looking
 * its token up in the state, and supplies the common refusal that services send when no user comes
 * out.
 */
#include "onebox/services/caller.h"

#include "velmora/dtypes/dtypes.pb.h"

namespace onebox::services {

std::optional<User> CallerOf(const ::grpc::ServerContext& context,
                             const ServiceEnv& env) {
  auto range = context.client_metadata().equal_range("authorization");
  if (range.first == range.second || std::next(range.first) != range.second) {
    return std::nullopt;
  }
  // The metadata value is a view without a terminating NUL, so the copy needs its size.
  std::string value(range.first->second.data(), range.first->second.size());
  const std::string prefix = "Bearer ";
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  value.erase(0, prefix.size());
  // The first colon ends the team, so "t1:a:b" gives team "t1" and token "a:b".
  const size_t colon = value.find(':');
  if (colon == std::string::npos || value.substr(0, colon) != env.team_id) {
    return std::nullopt;
  }
  return env.state->UserForToken(env.team_id, value.substr(colon + 1));
}

void SetUnauthorized(::velmora::dtypes::Status* status) {
  status->set_code("2");
  status->set_status("UNAUTHORIZED");
  status->set_message("Your API token is not valid for this team.");
}

}  // namespace onebox::services

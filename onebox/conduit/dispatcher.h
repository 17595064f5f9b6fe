#ifndef ONEBOX_CONDUIT_DISPATCHER_H_
#define ONEBOX_CONDUIT_DISPATCHER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "onebox/conduit/form.h"
#include "onebox/conduit/method.h"

namespace onebox::conduit {

// Error codes and texts clients match on, as Phabricator sends them.
inline constexpr char kErrInvalidSession[] = "ERR-INVALID-SESSION";
inline constexpr char kNoSessionInfo[] = "Session key is not present.";
inline constexpr char kErrInvalidAuth[] = "ERR-INVALID-AUTH";
inline constexpr char kInvalidTokenInfo[] = "API token is not valid.";
inline constexpr char kErrConduitCall[] = "ERR-CONDUIT-CALL";
inline constexpr char kErrConduitCore[] = "ERR-CONDUIT-CORE";

// {"result": null, "error_code": code, "error_info": info}
Json ErrorEnvelope(const std::string& code, const std::string& info);

// Routes Conduit calls of one team to its methods. Thread-safe.
class Dispatcher {
 public:
  Dispatcher(std::vector<Method> methods, State* state, std::string team_id);

  // The answer envelope {"result", "error_code", "error_info"} for a call of
  // `method` with the request's form fields. Checked in Phabricator's order:
  // the method must exist, a token must be present (else
  // ERR-INVALID-SESSION) and belong to a user of the team (else
  // ERR-INVALID-AUTH), then the parameters must decode. Never includes the
  // token.
  Json Handle(std::string_view method, FormFields fields,
              const std::string& base_url) const;

 private:
  std::map<std::string, MethodHandler, std::less<>> methods_;
  State* state_;
  std::string team_id_;
};

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_DISPATCHER_H_

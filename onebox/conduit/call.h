#ifndef ONEBOX_CONDUIT_CALL_H_
#define ONEBOX_CONDUIT_CALL_H_

#include <optional>
#include <string>

#include "onebox/conduit/form.h"
#include "onebox/conduit/method.h"

namespace onebox::conduit {

// What every Conduit request carries besides the method name.
struct ConduitCall {
  // The API token, if any was sent. A secret: never logged or echoed.
  std::optional<std::string> token;
  // The method's parameters, always an object.
  Json params = Json::object();
};

// Reads a call from its form fields (query string and body together). Two
// forms are accepted, as Phabricator does:
//  - a field "params" holding a JSON object (what Phabricator's own client
//    sends), whose "__conduit__" member carries the token and is not a
//    parameter;
//  - otherwise every field except "api.token", "output" and "__conduit__" is
//    a string parameter, with PHP-style keys building lists and maps: "ids[]"
//    appends, "ids[0]"/"ids[1]" index (an array when the indexes are 0..n-1
//    in order), "a[b][c]" nests.
// The token is __conduit__.token when present, else the field "api.token".
// Returns nothing when "params" is not a JSON object.
std::optional<ConduitCall> ReadConduitCall(const FormFields& fields);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_CALL_H_

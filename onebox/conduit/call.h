#ifndef ONEBOX_CONDUIT_CALL_H_
#define ONEBOX_CONDUIT_CALL_H_

#include <optional>
#include <string>

#include "onebox/conduit/form.h"
#include "onebox/conduit/method.h"

namespace onebox::conduit {

// Brackets a form key may nest, as PHP's default max_input_nesting_level.
inline constexpr size_t kMaxKeyDepth = 64;
// Nesting a "params" JSON value may have.
inline constexpr size_t kMaxJsonDepth = 64;

// What every Conduit request carries besides the method name.
struct ConduitCall {
  // The API token, if any was sent. A secret: never logged or echoed.
  std::optional<std::string> token;
  // The method's parameters, always an object.
  Json params = Json::object();
  // Set when the parameters are the form's fields, still to be built by
  // ReadFormParams (after the token was checked).
  bool params_from_fields = false;
};

// Reads the token and, when sent as one JSON field, the parameters of a
// call from its form fields (query string and body together). Two forms are
// accepted, as Phabricator does:
//  - a field "params" holding a JSON object (what Phabricator's own client
//    sends), whose "__conduit__" member carries the token and is not a
//    parameter;
//  - otherwise the parameters are the other fields, read by ReadFormParams.
// The token is __conduit__.token when present, else the field "api.token".
// Returns nothing when "params" is not a JSON object or nests deeper than
// kMaxJsonDepth.
std::optional<ConduitCall> ReadConduitCall(const FormFields& fields);

// Builds call->params from the fields: every field except "api.token",
// "output" and "__conduit__" is a string parameter, with PHP-style keys
// building lists and maps: "ids[]" appends, "ids[0]"/"ids[1]" index (an
// array when the indexes are 0..n-1 in order), "a[b][c]" nests. Linear in
// the size of the fields, and never recursive over the key. Returns false
// when a key nests deeper than kMaxKeyDepth.
bool ReadFormParams(const FormFields& fields, ConduitCall* call);
// The same, moving the values out of `fields` instead of copying them.
bool ReadFormParams(FormFields&& fields, ConduitCall* call);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_CALL_H_

#ifndef ONEBOX_CONDUIT_PARAMS_H_
#define ONEBOX_CONDUIT_PARAMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// Parameters arrive as strings from a flat form and as any JSON value from
// the "params" form; these read both the same way.

// A scalar parameter as text: a string as sent, a number or boolean as JSON
// writes it. Nothing when absent, null, a list or a map.
std::optional<std::string> TextParam(const Json& params, std::string_view name);

// A list parameter ("name[]", "name[0]", or a JSON list): the texts of its
// scalar items in order. A map counts by its values, one scalar as a list of
// one; absent gives an empty list.
std::vector<std::string> ListParam(const Json& params, std::string_view name);

// A parameter that carries JSON: text is decoded, a list or map (JSON form)
// is taken as it is.
struct JsonParamValue {
  bool present = false;  // false when absent or null
  bool valid = true;     // false when text did not decode
  Json value;
};
JsonParamValue JsonParam(const Json& params, std::string_view name);

// A whole number, for ids and lengths sent as text or as a JSON number.
std::optional<int64_t> ParseWholeNumber(const std::string& text);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_PARAMS_H_

#pragma once

// Reading typed members out of a decoded JSON answer. A member that is
// missing or null leaves the zero value; a member of another type than the
// record expects is a decoding error (JsonFieldError), as the whole answer
// is then not what the server promises.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::review::json_fields {

using nlohmann::json;

struct JsonFieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member `key` of `object`, or null when absent. `object` must be an
// object or null.
const json& Member(const json& object, const char* key);

std::string Text(const json& object, const char* key);
std::optional<std::string> OptionalText(const json& object, const char* key);
bool Bool(const json& object, const char* key);
long long Integer(const json& object, const char* key);
std::vector<std::string> TextList(const json& object, const char* key);
// Any value, kept as its JSON text ("null" when absent).
std::string Raw(const json& object, const char* key);
// An object member (null when absent); anything else is an error.
const json& Object(const json& object, const char* key);
// An array member (null when absent); anything else is an error.
const json& Array(const json& object, const char* key);

// A JSON value as message text: a string as it stands, null as "",
// anything else as its JSON text.
std::string AsMessage(const json& value);

}  // namespace quorin::review::json_fields

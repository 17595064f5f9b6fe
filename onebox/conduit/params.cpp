/*
 * Turns call parameters, which may be form strings or JSON values, into text, lists or decoded
 * JSON. TextParam and ListParam share one scalar conversion, so a number or boolean reads the same
 * alone or inside a list.
 */
#include "onebox/conduit/params.h"

namespace onebox::conduit {
namespace {

std::optional<std::string> ScalarText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TextParam(const Json& params,
                                     std::string_view name) {
  auto found = params.find(std::string(name));
  if (found == params.end()) return std::nullopt;
  return ScalarText(*found);
}

std::vector<std::string> ListParam(const Json& params, std::string_view name) {
  std::vector<std::string> items;
  auto found = params.find(std::string(name));
  if (found == params.end()) return items;
  if (found->is_array() || found->is_object()) {
    // Items that are null, lists or maps are dropped without an error, so the result can be
    // shorter than the list sent.
    for (const Json& item : *found) {
      std::optional<std::string> text = ScalarText(item);
      if (text.has_value()) items.push_back(*text);
    }
    return items;
  }
  std::optional<std::string> text = ScalarText(*found);
  if (text.has_value()) items.push_back(*text);
  return items;
}

JsonParamValue JsonParam(const Json& params, std::string_view name) {
  JsonParamValue out;
  auto found = params.find(std::string(name));
  if (found == params.end() || found->is_null()) return out;
  out.present = true;
  if (!found->is_string()) {
    out.value = *found;
    return out;
  }
  // With exceptions off, bad text gives a discarded value; `present` stays true, so callers can
  // tell bad text from an absent parameter.
  out.value = Json::parse(found->get_ref<const std::string&>(), nullptr,
                          /*allow_exceptions=*/false);
  out.valid = !out.value.is_discarded();
  return out;
}

std::optional<int64_t> ParseWholeNumber(const std::string& text) {
  // At most 18 digits keep the value below 10^18, so the int64_t cannot overflow. Signs and blanks
  // are refused; "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace onebox::conduit

#include "quorin/review/json_fields.h"

namespace quorin::review::json_fields {
namespace {

const json& Null() {
  static const json null_value;
  return null_value;
}

[[noreturn]] void Mismatch(const char* key, const json& value,
                           const char* wanted) {
  throw JsonFieldError(std::string("cannot read ") + value.type_name() +
                       " into member \"" + key + "\" of type " + wanted);
}

}  // namespace

const json& Member(const json& object, const char* key) {
  if (object.is_null()) return Null();
  if (!object.is_object()) Mismatch(key, object, "object");
  auto it = object.find(key);
  return it == object.end() ? Null() : *it;
}

std::string Text(const json& object, const char* key) {
  return OptionalText(object, key).value_or("");
}

std::optional<std::string> OptionalText(const json& object, const char* key) {
  const json& value = Member(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) Mismatch(key, value, "string");
  return value.get<std::string>();
}

bool Bool(const json& object, const char* key) {
  const json& value = Member(object, key);
  if (value.is_null()) return false;
  if (!value.is_boolean()) Mismatch(key, value, "bool");
  return value.get<bool>();
}

long long Integer(const json& object, const char* key) {
  const json& value = Member(object, key);
  if (value.is_null()) return 0;
  if (!value.is_number_integer()) Mismatch(key, value, "integer");
  return value.get<long long>();
}

std::vector<std::string> TextList(const json& object, const char* key) {
  const json& value = Array(object, key);
  std::vector<std::string> out;
  if (value.is_null()) return out;
  for (const json& item : value) {
    if (!item.is_string()) Mismatch(key, item, "string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string Raw(const json& object, const char* key) {
  return Member(object, key).dump();
}

const json& Object(const json& object, const char* key) {
  const json& value = Member(object, key);
  if (!value.is_null() && !value.is_object()) Mismatch(key, value, "object");
  return value;
}

const json& Array(const json& object, const char* key) {
  const json& value = Member(object, key);
  if (!value.is_null() && !value.is_array()) Mismatch(key, value, "array");
  return value;
}

std::string AsMessage(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace quorin::review::json_fields

/*
 * Turns protobuf messages into JSON through reflection, so no code is needed per message type, and
 * renders the result as JSON or YAML text. RecordJson walks a message's fields in descriptor order
 * and hands single values to Scalar and maps to MapObject; Scalar calls RecordJson again for
 * nested messages, carrying the same set of omitted names down. RenderRecords is a separate last
 * step, and the place where text that is not valid UTF-8 is dealt with.
 */
#include "quorin/platform/records.h"

#include <ctime>

#include "quorin/util/yaml.h"

namespace quorin::platform {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::ordered_json;

// Year 1 and year 10000 begin at these Unix seconds.
constexpr std::int64_t kFirstSecond = -62135596800;
// Exclusive bound: 253402300799 is the last second written as a time.
constexpr std::int64_t kPastLastSecond = 253402300800;

// Both the type and the name count: an int64 "created_at" is a time, an int32 of that name is not.
// The length test rejects a field called just "_at".
bool IsTime(const FieldDescriptor& field) {
  const std::string& name = field.name();
  return field.cpp_type() == FieldDescriptor::CPPTYPE_INT64 &&
         name.size() > 3 && name.compare(name.size() - 3, 3, "_at") == 0;
}

// Converts one value. `index` selects the element of a repeated field and is not used for a
// singular one, where callers pass -1. The repeated and singular getters of reflection are not
// interchangeable, hence the choice in each case.
ordered_json Scalar(const Message& message, const FieldDescriptor& field,
                    const std::set<std::string>& omitted, int index) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? r.GetRepeatedInt32(message, &field, index)
                      : r.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64: {
      std::int64_t v = repeated ? r.GetRepeatedInt64(message, &field, index)
                                : r.GetInt64(message, &field);
      return IsTime(field) ? Rfc3339(v) : ordered_json(v);
    }
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r.GetRepeatedUInt32(message, &field, index)
                      : r.GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return repeated ? r.GetRepeatedUInt64(message, &field, index)
                      : r.GetUInt64(message, &field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? r.GetRepeatedDouble(message, &field, index)
                      : r.GetDouble(message, &field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? r.GetRepeatedFloat(message, &field, index)
                      : r.GetFloat(message, &field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r.GetRepeatedBool(message, &field, index)
                      : r.GetBool(message, &field);
    // Enums are written by value name, not by number.
    case FieldDescriptor::CPPTYPE_ENUM:
      return (repeated ? r.GetRepeatedEnum(message, &field, index)
                       : r.GetEnum(message, &field))
          ->name();
    // Covers `bytes` fields as well as `string`, so the result may hold bytes that are not UTF-8.
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? r.GetRepeatedString(message, &field, index)
                      : r.GetString(message, &field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return RecordJson(repeated ? r.GetRepeatedMessage(message, &field, index)
                                 : r.GetMessage(message, &field),
                        omitted);
  }
  return nullptr;
}

// A map field arrives as a list of key/value entries.
ordered_json MapObject(const Message& message, const FieldDescriptor& field,
                       const std::set<std::string>& omitted) {
  const Reflection& r = *message.GetReflection();
  const FieldDescriptor& value_field = *field.message_type()->map_value();
  ordered_json object = ordered_json::object();
  for (int i = 0; i < r.FieldSize(message, &field); ++i) {
    const Message& entry = r.GetRepeatedMessage(message, &field, i);
    const FieldDescriptor& key_field = *entry.GetDescriptor()->map_key();
    ordered_json key = Scalar(entry, key_field, omitted, -1);
    // JSON keys must be strings, so other key types use their JSON text: 5 becomes "5" and true
    // becomes "true". The entry's value field is named "value", so int64 map values stay numbers
    // whatever the map is called.
    object[key.is_string() ? key.get<std::string>() : key.dump()] =
        Scalar(entry, value_field, omitted, -1);
  }
  return object;
}

}  // namespace

ordered_json Rfc3339(std::int64_t seconds) {
  if (seconds < kFirstSecond || seconds >= kPastLastSecond) return seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return seconds;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strftime's %Y does not pad years below 1000 everywhere.
  std::string out = text;
  // For year 1, %Y may give "1-01-01T00:00:00Z"; everything before the first "-" is replaced by
  // the padded year, giving "0001-01-01T00:00:00Z".
  if (tm.tm_year + 1900 < 1000) {
    char year[16];
    std::snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
    out = year + out.substr(out.find('-'));
  }
  return out;
}

ordered_json RecordJson(const Message& message,
                        const std::set<std::string>& omitted) {
  const auto& descriptor = *message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  ordered_json object = ordered_json::object();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    // Compared by bare field name at each level, so one name removes the field from nested
    // messages too.
    if (omitted.count(field.name())) continue;
    // Must be tested before is_repeated, which is also true for map fields and would write them as
    // a list of entries.
    if (field.is_map()) {
      object[field.name()] = MapObject(message, field, omitted);
    } else if (field.is_repeated()) {
      ordered_json list = ordered_json::array();
      for (int k = 0; k < r.FieldSize(message, &field); ++k) {
        list.push_back(Scalar(message, field, omitted, k));
      }
      object[field.name()] = std::move(list);
    } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
               !r.HasField(message, &field)) {
      // An unset message becomes null. Reading it would yield its default instance, and for a type
      // that contains itself the descent would not end.
      object[field.name()] = nullptr;
    } else {
      object[field.name()] = Scalar(message, field, omitted, -1);
    }
  }
  return object;
}

std::string RenderRecords(const ordered_json& records, OutputFormat format) {
  // Text that is not UTF-8 is shown with replacement characters rather than
  // ending the command.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  if (format == OutputFormat::kYaml) {
    // Dumping and parsing again replaces invalid bytes before the YAML writer sees them, and
    // converts the ordered document to the plain json type.
    return util::JsonToYaml(
        nlohmann::json::parse(records.dump(-1, ' ', false, kReplace)));
  }
  return records.dump(2, ' ', false, kReplace) + "\n";
}

}  // namespace quorin::platform

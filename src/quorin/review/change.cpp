/*
 * Turns one JSON change object into a Change, and reads single metadata values back out of it.
 * DecodeChange hands the value to Decode, which fills the plain texts from a table of names, then
 * the two modes, the away paths, the metadata and the hunks, and stops at the first error, so a
 * caller gets a whole Change or none. Metadata members are kept as JSON text, which MetadataText
 * parses again on request.
 */
#include "quorin/review/change.h"

#include <nlohmann/json.hpp>

namespace quorin::review {
namespace {

using nlohmann::json;

// The server answers numbers and texts interchangeably (PHP), so a number
// where a text is expected is taken as its decimal text, and null as "".
Result<std::string> LenientText(const json& value, const std::string& name) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Signed and unsigned integers are converted separately, so that a value above the int64
    // range, such as 18446744073709551615, keeps its digits instead of turning negative.
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return value.dump();
    case json::value_t::null:
      return std::string();
    // Booleans, lists and objects end here; `name` serves only to tell which member was wrong.
    default:
      return MakeError("change member \"" + name + "\": expected a text, got " +
                       value.type_name());
  }
}

// Member `name` of `object` as a text; absent members are "".
Error ReadText(const json& object, const std::string& name, std::string* out) {
  auto it = object.find(name);
  // `*out` is left untouched, so an absent member reads as "" only because callers pass a freshly
  // constructed string.
  if (it == object.end()) return nullptr;
  auto text = LenientText(*it, name);
  if (!text.ok()) return text.error();
  *out = std::move(text).value();
  return nullptr;
}

// The "unix:filemode" of a property object. PHP sends an empty property map
// as [], so anything but an object means "no mode".
Error ReadMode(const json& object, const std::string& name,
               std::optional<std::string>* out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return nullptr;
  auto mode = it->find("unix:filemode");
  // A mode that is present but null goes on to LenientText and becomes an engaged "", while a
  // missing one stays nullopt.
  if (mode == it->end()) return nullptr;
  auto text = LenientText(*mode, name + ".unix:filemode");
  if (!text.ok()) return text.error();
  *out = std::move(text).value();
  return nullptr;
}

// A list member: absent or null is an empty list.
Result<const json*> ReadList(const json& object, const std::string& name) {
  // Static because its address is returned and must outlive the call. In the other case the result
  // points into `object`, which has to stay alive and unchanged while the list is read.
  static const json kEmpty = json::array();
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) {
    return MakeError("change member \"" + name + "\": expected a list, got " +
                     it->type_name());
  }
  return &*it;
}

Result<Hunk> DecodeHunk(const json& value) {
  if (!value.is_object()) {
    return MakeError(std::string("change hunk: expected an object, got ") +
                     value.type_name());
  }
  Hunk hunk;
  // Pairs each JSON name with the address of the field it fills, so these pointers are valid only
  // while `hunk` stays in place.
  const std::pair<const char*, std::string*> texts[] = {
      {"oldOffset", &hunk.OldOffset}, {"newOffset", &hunk.NewOffset},
      {"oldLength", &hunk.OldLength}, {"newLength", &hunk.NewLength},
      {"addLines", &hunk.AddLines},   {"delLines", &hunk.DelLines},
      {"corpus", &hunk.Corpus},
  };
  for (const auto& [name, field] : texts) {
    if (Error err = ReadText(value, name, field)) return err;
  }
  return hunk;
}

Result<Change> Decode(const json& value) {
  if (!value.is_object()) {
    return MakeError(std::string("change: expected an object, got ") +
                     value.type_name());
  }
  Change change;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &change.ID},
      {"oldPath", &change.OldPath},
      {"currentPath", &change.CurrentPath},
      {"type", &change.Type},
      {"fileType", &change.FileType},
      {"addLines", &change.AddLines},
      {"delLines", &change.DelLines},
  };
  for (const auto& [name, field] : texts) {
    if (Error err = ReadText(value, name, field)) return err;
  }
  if (Error err = ReadMode(value, "oldProperties", &change.OldFileMode)) {
    return err;
  }
  if (Error err = ReadMode(value, "newProperties", &change.NewFileMode)) {
    return err;
  }

  auto away = ReadList(value, "awayPaths");
  if (!away.ok()) return away.error();
  for (const json& path : *away.value()) {
    // A null entry is not skipped: ["a", null, 7] gives "a", "" and "7".
    auto text = LenientText(path, "awayPaths");
    if (!text.ok()) return text.error();
    change.AwayPaths.push_back(std::move(text).value());
  }

  auto metadata = value.find("metadata");
  if (metadata != value.end() && metadata->is_object()) {
    // Engaged before any member is copied, so that {} yields an empty map rather than nullopt.
    change.Metadata.emplace();
    // Strings keep their quotes and escapes in the dump, which lets the text "12" be told from the
    // number 12 later.
    for (const auto& [key, member] : metadata->items()) {
      (*change.Metadata)[key] = member.dump();
    }
  }

  auto hunks = ReadList(value, "hunks");
  if (!hunks.ok()) return hunks.error();
  // One malformed hunk fails the whole change; none is dropped silently.
  for (const json& item : *hunks.value()) {
    auto hunk = DecodeHunk(item);
    if (!hunk.ok()) return hunk.error();
    change.Hunks.push_back(std::move(hunk).value());
  }
  return change;
}

}  // namespace

Result<Change> DecodeChange(const json& value) {
  try {
    return Decode(value);
  } catch (const json::exception& e) {
    // Only text that is not UTF-8 can fail to dump, and only in a value
    // built in memory: parsed JSON is always valid.
    return MakeError(std::string("change: ") + e.what());
  }
}

std::optional<std::string> MetadataText(const Change& change,
                                        const std::string& key) {
  if (!change.Metadata) return std::nullopt;
  auto it = change.Metadata->find(key);
  if (it == change.Metadata->end()) return std::nullopt;
  // With exceptions turned off, unparsable text gives a discarded value, which is not a string and
  // so ends as nullopt below. A stored "abc" with its quotes returns abc; a stored 12 returns
  // nullopt.
  json member = json::parse(it->second, nullptr, false);
  if (!member.is_string()) return std::nullopt;
  return member.get<std::string>();
}

}  // namespace quorin::review

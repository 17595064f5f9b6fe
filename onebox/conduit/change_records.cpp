#include "onebox/conduit/change_records.h"

#include <cstdint>
#include <utility>

#include "onebox/conduit/params.h"

namespace onebox::conduit {
namespace {

// A member as text: strings as sent, numbers as written; otherwise
// `fallback`.
std::string Text(const Json& record, const char* name,
                 const std::string& fallback = "") {
  auto found = record.find(name);
  if (found == record.end()) return fallback;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number()) return found->dump();
  return fallback;
}

int64_t Count(const Json& hunk, const char* name) {
  return ParseWholeNumber(Text(hunk, name, "0")).value_or(0);
}

Json Member(const Json& record, const char* name, Json fallback) {
  auto found = record.find(name);
  if (found == record.end() || found->is_null()) return fallback;
  return *found;
}

// PHP sends an empty map as []; answers always carry a map.
Json Properties(const Json& record, const char* name) {
  Json value = Member(record, name, Json::object());
  if (value.is_array() && value.empty()) return Json::object();
  return value;
}

// The corpus of `hunk`, moved out of it when it is a string.
std::string TakeCorpus(Json& hunk) {
  auto found = hunk.find("corpus");
  if (found != hunk.end() && found->is_string()) {
    return std::move(found->get_ref<std::string&>());
  }
  return Text(hunk, "corpus");
}

std::optional<Json> NormalizeHunk(Json& hunk) {
  if (!hunk.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* name : {"oldOffset", "newOffset", "oldLength", "newLength",
                           "addLines", "delLines"}) {
    out[name] = Text(hunk, name, "0");
  }
  out["isMissingOldNewline"] = Member(hunk, "isMissingOldNewline", false);
  out["isMissingNewNewline"] = Member(hunk, "isMissingNewNewline", false);
  out["corpus"] = TakeCorpus(hunk);
  return out;
}

std::optional<Json> NormalizeChange(Json& change, std::string* error) {
  if (!change.is_object()) {
    *error = "every change must be an object";
    return std::nullopt;
  }
  Json hunks = Json::array();
  int64_t add_lines = 0;
  int64_t del_lines = 0;
  Json sent_hunks = Json::array();
  auto sent = change.find("hunks");
  if (sent != change.end() && !sent->is_null()) sent_hunks = std::move(*sent);
  if (!sent_hunks.is_array()) {
    *error = "the hunks of " + Text(change, "currentPath") + " are not a list";
    return std::nullopt;
  }
  for (Json& hunk : sent_hunks) {
    std::optional<Json> normal = NormalizeHunk(hunk);
    if (!normal.has_value()) {
      *error = "a hunk of " + Text(change, "currentPath") + " is not an object";
      return std::nullopt;
    }
    add_lines += Count(hunk, "addLines");
    del_lines += Count(hunk, "delLines");
    hunks.push_back(std::move(*normal));
  }
  Json out = Json::object();
  out["metadata"] = Member(change, "metadata", nullptr);
  out["oldPath"] = Text(change, "oldPath");
  out["currentPath"] = Text(change, "currentPath");
  out["awayPaths"] = Member(change, "awayPaths", Json::array());
  out["oldProperties"] = Properties(change, "oldProperties");
  out["newProperties"] = Properties(change, "newProperties");
  out["type"] = Text(change, "type");
  out["fileType"] = Text(change, "fileType", "1");
  out["commitHash"] = Text(change, "commitHash");
  out["addLines"] = std::to_string(add_lines);
  out["delLines"] = std::to_string(del_lines);
  out["hunks"] = std::move(hunks);
  return out;
}

}  // namespace

std::optional<std::vector<Json>> NormalizeChanges(Json changes,
                                                  std::string* error) {
  if (!changes.is_object() && !changes.is_array()) {
    *error = "\"changes\" must be a map or a list of change records";
    return std::nullopt;
  }
  std::vector<Json> records;
  records.reserve(changes.size());
  for (Json& change : changes) {
    std::optional<Json> normal = NormalizeChange(change, error);
    if (!normal.has_value()) return std::nullopt;
    records.push_back(std::move(*normal));
  }
  return records;
}

}  // namespace onebox::conduit

/*
 * Answers the Conduit methods that create diffs, query them and set their properties. Each handler
 * reads its parameters from the call, passes them to the diff store together with the caller or
 * the caller's team, and turns the outcome into a JSON result or an error. Creating goes through
 * the change record normaliser first, so the store receives ready JSON texts; querying parses
 * those texts again to build the answer. The handlers hold no state of their own and are reached
 * through the table at the end.
 */
#include "onebox/conduit/differential_methods.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "onebox/conduit/change_records.h"
#include "onebox/conduit/diff_store.h"
#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"

namespace onebox::conduit {
namespace {

Json TextOrNull(const std::optional<std::string>& value) {
  return value.has_value() ? Json(*value) : Json(nullptr);
}

// Input is checked before the store is touched, so a refused request leaves no diff behind.
MethodResult CreateDiff(const CallContext& call) {
  // An explicit null is treated like a missing parameter.
  auto changes = call.params.find("changes");
  if (changes == call.params.end() || changes->is_null()) {
    return MethodResult::Error(kErrConduitCore,
                               "differential.creatediff needs \"changes\".");
  }
  // Sent as text (a form field) the records are read straight from it: the
  // text is megabytes of corpora, which a decoded tree would copy and
  // re-escape.
  NormalChanges records =
      changes->is_string()
          ? NormalizeChangesText(changes->get_ref<const std::string&>())
          : NormalizeChanges(*changes);
  if (records.problem == NormalChanges::Problem::kNotJson) {
    return MethodResult::Error(kErrConduitCore,
                               "\"changes\" is not valid JSON.");
  }
  if (records.problem == NormalChanges::Problem::kUnreadable) {
    return MethodResult::Error(
        kErrConduitCore, "\"changes\" cannot be read: " + records.error + ".");
  }
  std::string error;
  DiffFields fields;
  // Each name gets an entry, empty when the parameter was not sent, which the store keeps as NULL
  // and a query later answers as null.
  for (const char* name : kDiffFieldParams) {
    fields[name] = TextParam(call.params, name);
  }
  // Qualified with the namespace to reach the store's function, which has the same name as this
  // handler.
  std::optional<NewDiff> diff = conduit::CreateDiff(
      call.state, call.caller, fields, records.records, &error);
  if (!diff.has_value()) return MethodResult::Error(kErrConduitCore, error);
  // Texts, not numbers: clients decode these members as strings.
  Json result = Json::object();
  result["diffid"] = std::to_string(diff->id);
  result["phid"] = diff->phid;
  result["uri"] =
      call.base_url + "/differential/diff/" + std::to_string(diff->id) + "/";
  return MethodResult::Ok(std::move(result));
}

// Entries that are not whole numbers are skipped and duplicates merge: "7", "x", "7" gives {7}.
// The result can therefore be empty although the caller sent a list, a difference QueryDiffs has
// to look at separately.
std::set<int64_t> IdSet(const Json& params, const char* name) {
  std::set<int64_t> ids;
  for (const std::string& text : ListParam(params, name)) {
    std::optional<int64_t> id = ParseWholeNumber(text);
    if (id.has_value()) ids.insert(*id);
  }
  return ids;
}

// Ids and times go out as strings. A diff without a revision gets an empty "revisionID", while
// optional fields that were not sent become null.
Json DescribeDiff(const StoredDiff& diff) {
  Json out = Json::object();
  out["id"] = std::to_string(diff.id);
  out["revisionID"] =
      diff.revision_id.has_value() ? std::to_string(*diff.revision_id) : "";
  out["dateCreated"] = std::to_string(diff.created_at);
  out["dateModified"] = std::to_string(diff.modified_at);
  auto field = [&diff](const char* name) {
    auto found = diff.fields.find(name);
    return found == diff.fields.end() ? Json(nullptr)
                                      : TextOrNull(found->second);
  };
  for (const char* name :
       {"sourceControlBaseRevision", "sourceControlPath", "sourceControlSystem",
        "branch", "bookmark", "creationMethod"}) {
    out[name] = field(name);
  }
  // creatediff sets no description, as in Phabricator.
  out["description"] = nullptr;
  out["unitStatus"] = field("unitStatus");
  out["lintStatus"] = field("lintStatus");
  Json changes = Json::array();
  for (const auto& [id, record] : diff.changes) {
    // With exceptions off, unreadable text gives a discarded value, which is no object. Such a
    // change still appears in the answer, with its row id alone, and the rest of the diff is
    // unaffected.
    Json stored = Json::parse(record, nullptr, /*allow_exceptions=*/false);
    Json change = Json::object();
    change["id"] = std::to_string(id);
    if (stored.is_object()) change.update(stored);
    changes.push_back(std::move(change));
  }
  out["changes"] = std::move(changes);
  Json properties = Json::object();
  for (const auto& [name, data] : diff.properties) {
    properties[name] = Json::parse(data, nullptr, /*allow_exceptions=*/false);
    // A discarded value would be written out as text that is not JSON and spoil the whole answer,
    // so null takes its place.
    if (properties[name].is_discarded()) properties[name] = nullptr;
  }
  // As Phabricator: the author of the first of the diff's local commits
  // (clients list the newest first), so that a patch is committed by whoever
  // wrote the change; the user who sent the diff when it names none.
  std::string author_name = diff.author_name;
  std::string author_email = diff.author_email;
  // One branch is a temporary, so the conditional yields a copy, and the reference keeps that copy
  // alive to the end of the function. It does not point into `properties`, which is moved away
  // below.
  const Json& commits = properties.contains("local:commits")
                            ? properties["local:commits"]
                            : Json(nullptr);
  // Clients choose what this property holds, so its shape is tested step by step. The emptiness
  // test has to come before begin() is dereferenced.
  if (commits.is_object() && !commits.empty() && commits.begin()->is_object()) {
    const Json& head = *commits.begin();
    // A missing key and a value that is not a string both give "", so odd commit data falls back
    // instead of throwing.
    auto text = [&head](const char* key) {
      auto found = head.find(key);
      return found != head.end() && found->is_string()
                 ? found->get<std::string>()
                 : std::string();
    };
    const std::string name = text("author");
    const std::string email = text("authorEmail");
    // Name and address are replaced as a pair. A commit with an author but no authorEmail answers
    // an empty address, not the sender's address beside another person's name.
    if (!name.empty()) {
      author_name = name;
      author_email = email;
    }
  }
  out["properties"] = std::move(properties);
  out["authorName"] = author_name;
  out["authorEmail"] = author_email;
  return out;
}

// With neither "ids" nor "revisionIDs" every diff of the team is answered;
// with both, a diff must match both.
MethodResult QueryDiffs(const CallContext& call) {
  const std::set<int64_t> ids = IdSet(call.params, "ids");
  const std::set<int64_t> revision_ids = IdSet(call.params, "revisionIDs");
  // Taken from the raw list and not from the parsed set. With "ids" sent as just "x" the set is
  // empty but by_id is true, so nothing matches; testing the set would answer every diff of the
  // team.
  const bool by_id = !ListParam(call.params, "ids").empty();
  const bool by_revision = !ListParam(call.params, "revisionIDs").empty();
  // Captures locals by reference, which holds because LoadDiffs uses the filter during the call
  // below. With "ids" 7 and "revisionIDs" 3, diff 7 passes only if it is attached to revision 3.
  DiffFilter wanted = [&](int64_t id, std::optional<int64_t> revision_id) {
    if (by_id && ids.count(id) == 0) return false;
    if (by_revision &&
        (!revision_id.has_value() || revision_ids.count(*revision_id) == 0)) {
      return false;
    }
    return true;
  };
  std::string error;
  std::optional<std::vector<StoredDiff>> diffs =
      LoadDiffs(call.state, call.caller.team_id, wanted, &error);
  if (!diffs.has_value()) return MethodResult::Error(kErrConduitCore, error);
  // Starts as an object so that a query without matches answers {} and not null.
  Json result = Json::object();
  for (const StoredDiff& diff : *diffs) {
    result[std::to_string(diff.id)] = DescribeDiff(diff);
  }
  return MethodResult::Ok(std::move(result));
}

// The id is kept as text as well, because the not-found message quotes what the caller sent, even
// if it is no number.
MethodResult SetDiffProperty(const CallContext& call) {
  const std::string id_text = TextParam(call.params, "diff_id").value_or("");
  const std::optional<std::string> name = TextParam(call.params, "name");
  JsonParamValue data = JsonParam(call.params, "data");
  if (!name.has_value() || name->empty()) {
    return MethodResult::Error(kErrConduitCore,
                               "differential.setdiffproperty needs \"name\".");
  }
  // Undecodable data is refused instead of being stored as null, so that a
  // caller learns its property was not kept.
  if (!data.valid) {
    return MethodResult::Error(kErrConduitCore, "\"data\" is not valid JSON.");
  }
  std::optional<int64_t> id = ParseWholeNumber(id_text);
  std::string error;
  // An id that is no number skips the store and leaves `error` empty, so it ends in ERR_NOT_FOUND
  // like an unknown one. The replace handler keeps dump() from throwing on strings that are not
  // valid UTF-8.
  if (id.has_value() &&
      conduit::SetDiffProperty(
          call.state, call.caller.team_id, *id, *name,
          data.value.dump(-1, ' ', false, Json::error_handler_t::replace),
          &error)) {
    return MethodResult::Ok(nullptr);
  }
  // The store returned false: text in `error` means the database failed, and no text means the
  // team has no such diff.
  if (!error.empty()) return MethodResult::Error(kErrConduitCore, error);
  return MethodResult::Error("ERR_NOT_FOUND",
                             "Diff \"" + id_text + "\" was not found.");
}

}  // namespace

// Pairs the method names clients call with their handlers; a new handler can be called by name
// once it has an entry here.
std::vector<Method> DifferentialMethods() {
  return {
      {"differential.creatediff", &CreateDiff},
      {"differential.querydiffs", &QueryDiffs},
      {"differential.setdiffproperty", &SetDiffProperty},
  };
}

}  // namespace onebox::conduit

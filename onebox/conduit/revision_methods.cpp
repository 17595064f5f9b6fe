/*
 * Serves the older differential calls, user.query and diffusion.querycommits. The handlers read
 * their parameters, load or change data through the store functions and build a JSON answer; a
 * failure in the store becomes a Conduit error. The field readers return nothing for a field that
 * was not sent, which lets the message and update handlers tell "not sent" from "sent empty". The
 * two queries load the team's whole list and filter it here, while diffusion.querycommits loads
 * nothing and answers with an empty set.
 */
#include "onebox/conduit/revision_methods.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "onebox/conduit/commit_message.h"
#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"
#include "onebox/conduit/revision_edit.h"
#include "onebox/conduit/revision_store.h"

namespace onebox::conduit {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Creating and updating keep the code the store gave; failed loads bring only a text and are
// answered with kErrConduitCore.
MethodResult Failed(const StoreFailure& failure) {
  return MethodResult::Error(failure.code, failure.info);
}

// A member of the "fields" object, under its name or with its first letter
// in upper case ("title" or "Title", "testPlan" or "TestPlan").
const Json* FieldMember(const Json& fields, std::string name) {
  if (!fields.is_object()) return nullptr;
  auto found = fields.find(name);
  // The exact name wins: {"title": "a", "Title": "b"} gives "a". The upper-case form is tried only
  // when the exact name is missing, so a null under the exact name already counts as not sent.
  if (found == fields.end()) {
    // `name` must not be empty here. It is a copy, so the caller's text stays as it was, and the
    // cast to unsigned char is needed because toupper is undefined for negative char values.
    name[0] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    found = fields.find(name);
  }
  if (found == fields.end() || found->is_null()) return nullptr;
  // The pointer refers into `fields` and is good only while that object lives unchanged.
  return &*found;
}

// A value that is not text, such as a number, counts as not sent.
std::optional<std::string> FieldText(const Json& fields, const char* name) {
  const Json* value = FieldMember(fields, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A list of PHIDs, as a JSON list or a map keyed by anything.
std::optional<std::vector<std::string>> FieldList(const Json& fields,
                                                  const char* name) {
  const Json* value = FieldMember(fields, name);
  if (value == nullptr || !value->is_structured()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *value) {
    // Items that are not strings are left out, so [1, "a"] gives a list of one. An empty list
    // still returns a value, which in GetCommitMessage replaces the stored list with none.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// No "fields" gives an empty object, so each field then reads as not sent. Text that does not
// decode, or a value that is not an object, sets `error` and returns nothing, and the handlers
// stop there.
std::optional<Json> FieldsParam(const CallContext& call, std::string* error) {
  JsonParamValue fields = JsonParam(call.params, "fields");
  if (!fields.present) return Json::object();
  if (!fields.valid || !fields.value.is_object()) {
    *error = "\"fields\" is not a JSON object.";
    return std::nullopt;
  }
  return fields.value;
}

// Returns nothing both for an absent parameter and for one that is not a whole number. A caller
// that must tell the two apart has to ask TextParam as well, as GetCommitMessage does.
std::optional<int64_t> NumberParam(const CallContext& call, const char* name) {
  std::optional<std::string> text = TextParam(call.params, name);
  if (!text.has_value()) return std::nullopt;
  return ParseWholeNumber(*text);
}

// A failed load comes back as an empty list, which looks like a team without users, so callers
// test `error` instead of the result. `error` must be empty before the call for that test to work.
std::vector<User> UsersOf(const CallContext& call, std::string* error) {
  return TeamUsers(call.state, call.caller.team_id, error)
      .value_or(std::vector<User>{});
}

Json RevisionAnswer(const CallContext& call, const StoredRevision& revision) {
  Json result = Json::object();
  // The id goes out as text here, "12", while differential.revision.edit answers it as a JSON
  // number.
  result["revisionid"] = std::to_string(revision.id);
  result["uri"] = RevisionUri(call.base_url, revision.id);
  return result;
}

// Starts from an empty text or from a stored revision, lays the sent fields over it and has
// RenderCommitMessage write the message. Without a revision_id, `uri` stays unset.
MethodResult GetCommitMessage(const CallContext& call) {
  std::string error;
  std::vector<User> users = UsersOf(call, &error);
  if (!error.empty()) return MethodResult::Error(kErrConduitCore, error);
  const std::string edit = TextParam(call.params, "edit").value_or("");
  // Phabricator takes "edit" as a boolean or as "edit"/"create".
  const bool editing =
      edit == "true" || edit == "1" || edit == "edit" || edit == "create";
  std::optional<Json> fields = FieldsParam(call, &error);
  if (!fields.has_value()) return MethodResult::Error(kErrConduitCore, error);

  RevisionText text;
  std::optional<std::string> uri;
  // A revision_id that is not a whole number, such as "abc", gives an empty list without a load
  // and so ends in the same ERR_NOT_FOUND as an id with no revision. A failed load is kept apart
  // and returns the store's error.
  if (TextParam(call.params, "revision_id").has_value()) {
    std::optional<int64_t> id = NumberParam(call, "revision_id");
    std::optional<std::vector<StoredRevision>> only =
        id.has_value()
            ? LoadRevisions(call.state, call.caller.team_id, *id, &error)
            : std::vector<StoredRevision>();
    if (!only.has_value()) return MethodResult::Error(kErrConduitCore, error);
    auto found = only->begin();
    if (found == only->end()) {
      return MethodResult::Error(
          "ERR_NOT_FOUND",
          "Revision \"" + TextParam(call.params, "revision_id").value_or("") +
              "\" was not found.");
    }
    // This is a copy, so the replacements below change the rendered message and not the stored
    // revision.
    text = found->text;
    uri = RevisionUri(call.base_url, found->id);
  }
  // Fields sent with the call replace the stored ones.
  if (auto v = FieldText(*fields, "title")) text.title = *v;
  if (auto v = FieldText(*fields, "summary")) text.summary = *v;
  if (auto v = FieldText(*fields, "testPlan")) text.test_plan = *v;
  if (auto v = FieldList(*fields, "reviewerPHIDs")) text.reviewers = *v;
  if (auto v = FieldList(*fields, "ccPHIDs")) text.ccs = *v;
  return MethodResult::Ok(RenderCommitMessage(text, users, editing, uri));
}

MethodResult ParseCommitMessageMethod(const CallContext& call) {
  std::string error;
  std::vector<User> users = UsersOf(call, &error);
  if (!error.empty()) return MethodResult::Error(kErrConduitCore, error);
  // Only "true" and "1" turn this on. A JSON boolean true works too, because TextParam writes it
  // as "true".
  const std::string partial = TextParam(call.params, "partial").value_or("");
  return MethodResult::Ok(
      ParseCommitMessage(TextParam(call.params, "corpus").value_or(""), users,
                         partial == "true" || partial == "1", call.base_url));
}

MethodResult CreateRevisionMethod(const CallContext& call) {
  std::string error;
  std::optional<Json> fields = FieldsParam(call, &error);
  if (!fields.has_value()) return MethodResult::Error(kErrConduitCore, error);
  // The diff is checked before the title, so a call that lacks both gets ERR_BAD_DIFF.
  std::optional<int64_t> diff_id = NumberParam(call, "diffid");
  if (!diff_id.has_value()) {
    return MethodResult::Error("ERR_BAD_DIFF",
                               "differential.createrevision needs \"diffid\".");
  }
  RevisionText text;
  text.title = FieldText(*fields, "title").value_or("");
  text.summary = FieldText(*fields, "summary").value_or("");
  text.test_plan = FieldText(*fields, "testPlan").value_or("");
  // The fallback is the list `text` already holds, so a list that was not sent leaves the default
  // in place.
  text.reviewers = FieldList(*fields, "reviewerPHIDs").value_or(text.reviewers);
  text.ccs = FieldList(*fields, "ccPHIDs").value_or(text.ccs);
  // find_first_not_of returns npos for an empty title as well as for one made of blanks, so this
  // one test refuses both.
  if (text.title.find_first_not_of(" \t\r\n") == std::string::npos) {
    return MethodResult::Error(kErrConduitCore, "A revision needs a title.");
  }
  StoreFailure failure;
  std::optional<StoredRevision> revision =
      CreateRevision(call.state, call.caller, text, *diff_id, &failure);
  if (!revision.has_value()) return Failed(failure);
  return MethodResult::Ok(RevisionAnswer(call, *revision));
}

MethodResult UpdateRevisionMethod(const CallContext& call) {
  std::string error;
  std::optional<Json> fields = FieldsParam(call, &error);
  if (!fields.has_value()) return MethodResult::Error(kErrConduitCore, error);
  std::optional<int64_t> id = NumberParam(call, "id");
  if (!id.has_value()) {
    return MethodResult::Error("ERR_BAD_REVISION",
                               "Bad revision ID \"" +
                                   TextParam(call.params, "id").value_or("") +
                                   "\".");
  }
  std::optional<int64_t> diff_id = NumberParam(call, "diffid");
  if (!diff_id.has_value()) {
    return MethodResult::Error("ERR_BAD_DIFF",
                               "differential.updaterevision needs \"diffid\".");
  }
  // Members of `update` stay unset for fields that were not sent, so UpdateRevision can see which
  // were. CreateRevisionMethod has no earlier text to keep and falls back to empty text instead.
  RevisionUpdate update;
  update.title = FieldText(*fields, "title");
  if (update.title.has_value() &&
      update.title->find_first_not_of(" \t\r\n") == std::string::npos) {
    update.title.reset();  // an empty title never replaces the revision's
  }
  update.summary = FieldText(*fields, "summary");
  update.test_plan = FieldText(*fields, "testPlan");
  update.reviewers = FieldList(*fields, "reviewerPHIDs");
  update.ccs = FieldList(*fields, "ccPHIDs");
  update.comment = TextParam(call.params, "message").value_or("");
  StoreFailure failure;
  std::optional<StoredRevision> revision =
      UpdateRevision(call.state, call.caller, *id, *diff_id, update, &failure);
  if (!revision.has_value()) return Failed(failure);
  return MethodResult::Ok(RevisionAnswer(call, *revision));
}

// Open means anything but published, so an accepted revision matches both "status-open" and
// "status-accepted". An unknown status name matches no revision, which gives an empty answer and
// not an error.
bool StatusMatches(const std::string& wanted, const StoredRevision& revision) {
  if (wanted.empty() || wanted == "status-any") return true;
  if (wanted == "status-open") return revision.status != "published";
  if (wanted == "status-needs-review") return revision.status == "needs-review";
  if (wanted == "status-accepted") return revision.status == "accepted";
  if (wanted == "status-closed") return revision.status == "published";
  return false;  // needs-revision, abandoned, ...
}

// "commitHashes": pairs [kind, hash], as a JSON list or the form's nested
// lists.
std::set<std::pair<std::string, std::string>> HashPairs(const Json& params) {
  std::set<std::pair<std::string, std::string>> pairs;
  JsonParamValue hashes = JsonParam(params, "commitHashes");
  if (!hashes.present || !hashes.valid || !hashes.value.is_structured()) {
    return pairs;
  }
  for (const Json& pair : hashes.value) {
    // An entry that is not exactly two strings is skipped and the rest still count: [["k", "ab"],
    // ["k"]] gives the one pair (k, ab). Repeated pairs collapse in the set.
    if (!pair.is_structured() || pair.size() != 2) continue;
    std::vector<std::string> parts;
    for (const Json& part : pair) {
      if (part.is_string()) parts.push_back(part.get<std::string>());
    }
    if (parts.size() == 2) pairs.emplace(parts[0], parts[1]);
  }
  return pairs;
}

// Ids and dates are written as text in this answer, while differential.revision.search writes the
// same values as JSON numbers.
Json Describe(const CallContext& call, const StoredRevision& revision) {
  Json out = Json::object();
  out["id"] = std::to_string(revision.id);
  out["phid"] = revision.phid;
  out["title"] = revision.text.title;
  out["uri"] = RevisionUri(call.base_url, revision.id);
  out["dateCreated"] = std::to_string(revision.created_at);
  out["dateModified"] = std::to_string(revision.modified_at);
  out["authorPHID"] = revision.author_phid;
  const LegacyStatus legacy = LegacyStatusOf(revision.status);
  out["status"] = legacy.number;
  out["statusName"] = legacy.name;
  out["properties"] = Json::array();
  // The first diff counts as the active one, the same choice RevisionEntry makes in
  // revision_edit.cpp. The pointer is null for a revision without diffs, so each use below tests
  // it first.
  const RevisionDiff* active =
      revision.diffs.empty() ? nullptr : &revision.diffs.front();
  out["branch"] = active != nullptr && active->branch.has_value()
                      ? Json(*active->branch)
                      : Json(nullptr);
  out["summary"] = revision.text.summary;
  out["testPlan"] = revision.text.test_plan;
  out["lineCount"] = "0";
  out["activeDiffPHID"] =
      active != nullptr ? Json(active->phid) : Json(nullptr);
  Json diffs = Json::array();
  for (const RevisionDiff& diff : revision.diffs) {
    diffs.push_back(std::to_string(diff.id));
  }
  out["diffs"] = std::move(diffs);
  out["commits"] = Json::array();
  // Phabricator writes a non-empty reviewer list as a map keyed by PHID and
  // an empty one as a list.
  Json reviewers = Json::array();
  if (!revision.text.reviewers.empty()) {
    // The array has to be replaced by an object first, because operator[] with a text key throws
    // on a JSON array. Each PHID is both key and value, so a repeated reviewer appears once.
    reviewers = Json::object();
    for (const std::string& phid : revision.text.reviewers) {
      reviewers[phid] = phid;
    }
  }
  out["reviewers"] = std::move(reviewers);
  out["ccs"] = revision.text.ccs;
  Json hashes = Json::array();
  // Each hash goes out as [kind, hash], the same shape that the "commitHashes" parameter takes.
  for (const auto& [kind, hash] : revision.hashes) {
    hashes.push_back(Json::array({kind, hash}));
  }
  out["hashes"] = std::move(hashes);
  Json auxiliary = Json::object();
  auxiliary["phabricator:projects"] = Json::array();
  auxiliary["phabricator:depends-on"] = Json::array();
  out["auxiliary"] = std::move(auxiliary);
  out["repositoryPHID"] = active != nullptr && active->repository_phid
                              ? Json(*active->repository_phid)
                              : Json(nullptr);
  out["sourcePath"] = active != nullptr && active->source_path
                          ? Json(*active->source_path)
                          : Json(nullptr);
  return out;
}

// Filters of different kinds must all hold; within one kind any value does.
MethodResult Query(const CallContext& call) {
  const std::vector<std::string> ids = ListParam(call.params, "ids");
  const std::vector<std::string> phids = ListParam(call.params, "phids");
  const std::vector<std::string> authors = ListParam(call.params, "authors");
  const std::string status = TextParam(call.params, "status").value_or("");
  const auto hashes = HashPairs(call.params);
  // Presence is kept apart from the parsed pairs. When "commitHashes" was sent but holds no usable
  // pair, by_hash is true and the set is empty, so no revision matches; testing the set alone
  // would drop the filter and return them all.
  const bool by_hash = JsonParam(call.params, "commitHashes").present;
  const std::optional<int64_t> limit = NumberParam(call, "limit");
  std::string error;
  std::optional<std::vector<StoredRevision>> all =
      LoadRevisions(call.state, call.caller.team_id, &error);
  if (!all.has_value()) return MethodResult::Error(kErrConduitCore, error);
  Json result = Json::array();
  for (const StoredRevision& revision : *all) {
    // The limit counts matches, not revisions looked at: with limit 2 the loop stops once two are
    // in the answer. An absent, unreadable or zero limit means no limit. Revisions are taken in
    // the order LoadRevisions gives them.
    if (limit.has_value() && *limit > 0 &&
        result.size() >= static_cast<size_t>(*limit)) {
      break;
    }
    // ListParam writes JSON numbers as text, so 12 and "12" both match revision 12, while "D12"
    // does not.
    if (!ids.empty() && !Contains(ids, std::to_string(revision.id))) continue;
    if (!phids.empty() && !Contains(phids, revision.phid)) continue;
    if (!authors.empty() && !Contains(authors, revision.author_phid)) continue;
    if (!StatusMatches(status, revision)) continue;
    // One shared pair is enough, but kind and hash must both be equal. A revision without hashes
    // is skipped, because none_of is true for an empty range.
    if (by_hash &&
        std::none_of(revision.hashes.begin(), revision.hashes.end(),
                     [&](const auto& h) { return hashes.count(h); })) {
      continue;
    }
    result.push_back(Describe(call, revision));
  }
  return MethodResult::Ok(std::move(result));
}

MethodResult UserQuery(const CallContext& call) {
  const std::vector<std::string> names = ListParam(call.params, "usernames");
  const std::vector<std::string> phids = ListParam(call.params, "phids");
  const std::vector<std::string> emails = ListParam(call.params, "emails");
  std::string error;
  // The optional is tested directly instead of going through UsersOf, so a failed load gives an
  // error and a team without users gives an empty list.
  std::optional<std::vector<User>> users =
      TeamUsers(call.state, call.caller.team_id, &error);
  if (!users.has_value()) return MethodResult::Error(kErrConduitCore, error);
  Json result = Json::array();
  for (const User& user : *users) {
    // Filters of different kinds must all hold, and an empty one lets each user through. Names and
    // addresses compare exactly, so letter case counts.
    if (!names.empty() && !Contains(names, user.user_name)) continue;
    if (!phids.empty() && !Contains(phids, user.phid)) continue;
    if (!emails.empty() && !Contains(emails, user.email)) continue;
    Json out = Json::object();
    out["phid"] = user.phid;
    out["userName"] = user.user_name;
    out["realName"] = user.real_name;
    out["image"] = "";
    out["uri"] = call.base_url + "/p/" + user.user_name + "/";
    // The roles are fixed and the same for each user.
    out["roles"] = Json::array({"verified", "approved", "activated"});
    result.push_back(std::move(out));
  }
  return MethodResult::Ok(std::move(result));
}

MethodResult QueryCommits(const CallContext& call) {
  Json result = Json::object();
  result["data"] = Json::array();
  // PHP writes an empty map as a list.
  result["identifierMap"] = Json::array();
  Json cursor = Json::object();
  // The limit is the only parameter read, and it is only echoed in the cursor; absent or
  // unreadable, it becomes 100.
  cursor["limit"] =
      static_cast<int64_t>(NumberParam(call, "limit").value_or(100));
  cursor["after"] = nullptr;
  cursor["before"] = nullptr;
  result["cursor"] = std::move(cursor);
  return MethodResult::Ok(std::move(result));
}

}  // namespace

std::vector<Method> RevisionMethods() {
  return {
      {"differential.getcommitmessage", &GetCommitMessage},
      {"differential.parsecommitmessage", &ParseCommitMessageMethod},
      {"differential.createrevision", &CreateRevisionMethod},
      {"differential.updaterevision", &UpdateRevisionMethod},
      {"differential.query", &Query},
  };
}

// This group and DiffusionMethods stand apart from RevisionMethods, so method_table.cpp has to
// name all three for the methods here to be served.
std::vector<Method> PeopleMethods() { return {{"user.query", &UserQuery}}; }

std::vector<Method> DiffusionMethods() {
  return {{"diffusion.querycommits", &QueryCommits}};
}

}  // namespace onebox::conduit

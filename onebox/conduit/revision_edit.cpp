/*
 * Changes the status of a team's stored revisions and searches them. Edit finds one revision by
 * its identifier and writes a status for each transaction through SetRevisionStatus; Search loads
 * the team's revisions, filters them by the constraints and describes each match with
 * RevisionEntry. The three status constants are the values written and compared, and StatusName
 * and LegacyStatusOf turn them into the names and numbers that clients see.
 */
#include "onebox/conduit/revision_edit.h"

#include <optional>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"
#include "onebox/conduit/revision_store.h"
#include "onebox/conduit/search_page.h"

namespace onebox::conduit {
namespace {

// StatusMatches in revision_methods.cpp spells these three words out again, so a change here has
// to be made there too.
constexpr char kNeedsReview[] = "needs-review";
constexpr char kAccepted[] = "accepted";
constexpr char kPublished[] = "published";

// A status other than the two tested reads as "Needs Review", so each string gets a name.
std::string StatusName(const std::string& status) {
  if (status == kAccepted) return "Accepted";
  if (status == kPublished) return "Closed";
  return "Needs Review";
}

// "D12", "12" or the revision's PHID.
const StoredRevision* FindRevision(const std::vector<StoredRevision>& all,
                                   const std::string& identifier) {
  // Only the id comparison uses the text without its "D": "D12" and "12" both become "12", while a
  // PHID is compared whole. Ids compare as text, so "012" does not find revision 12. The pointer
  // returned refers into `all`, which must outlive it.
  std::string text = identifier;
  if (!text.empty() && text[0] == 'D') text.erase(0, 1);
  for (const StoredRevision& revision : all) {
    if (revision.phid == identifier || std::to_string(revision.id) == text) {
      return &revision;
    }
  }
  return nullptr;
}

// The status a transaction moves to, or nothing for a type we do not keep.
std::optional<std::string> StatusFor(const std::string& type) {
  if (type == "accept") return std::string(kAccepted);
  if (type == "close") return std::string(kPublished);
  if (type == "reopen" || type == "request-review") {
    return std::string(kNeedsReview);
  }
  return std::nullopt;
}

MethodResult Edit(const CallContext& call) {
  const std::string identifier =
      TextParam(call.params, "objectIdentifier").value_or("");
  JsonParamValue transactions = JsonParam(call.params, "transactions");
  if (identifier.empty()) {
    return MethodResult::Error(kErrConduitCore,
                               "The onebox edits existing revisions only: "
                               "give \"objectIdentifier\".");
  }
  // A map passes as well as a list, because the loop below then visits its values; a lone scalar
  // is refused.
  if (!transactions.present || !transactions.valid ||
      !transactions.value.is_structured()) {
    return MethodResult::Error(kErrConduitCore,
                               "Parameter \"transactions\" must be a list.");
  }
  std::string error;
  std::optional<std::vector<StoredRevision>> all =
      LoadRevisions(call.state, call.caller.team_id, &error);
  if (!all.has_value()) return MethodResult::Error(kErrConduitCore, error);
  // `revision` points into `all`, so `all` must stay in place and unchanged until the answer is
  // built.
  const StoredRevision* revision = FindRevision(*all, identifier);
  if (revision == nullptr) {
    return MethodResult::Error(kErrConduitCore,
                               "No such revision \"" + identifier + "\".");
  }
  Json applied = Json::array();
  // Transactions are written one by one in the order given, so after "accept" and then "close" the
  // last status written is "published".
  for (const Json& transaction : transactions.value) {
    // The order of these tests matters: operator[] on a const object needs the key to exist, and
    // get<std::string> throws on a value that is not a string.
    const std::string type = transaction.is_object() &&
                                     transaction.contains("type") &&
                                     transaction["type"].is_string()
                                 ? transaction["type"].get<std::string>()
                                 : "";
    std::optional<std::string> status = StatusFor(type);
    if (!status.has_value()) {
      return MethodResult::Error(
          kErrConduitCore,
          "Transaction type \"" + type + "\" is not kept by the onebox.");
    }
    StoreFailure failure;
    if (!SetRevisionStatus(call.state, call.caller.team_id, revision->id,
                           *status, &failure)) {
      return MethodResult::Error(failure.code, failure.info);
    }
    Json done = Json::object();
    // The transaction's PHID is put together here from the revision's PHID and the type, so it
    // ends in "-XACT-accept" for an accept.
    done["phid"] = revision->phid + "-XACT-" + type;
    applied.push_back(std::move(done));
  }
  Json object = Json::object();
  object["id"] = revision->id;
  object["phid"] = revision->phid;
  Json result = Json::object();
  result["object"] = std::move(object);
  result["transactions"] = std::move(applied);
  return MethodResult::Ok(std::move(result));
}

Json RevisionEntry(const CallContext& call, const StoredRevision& revision) {
  Json status = Json::object();
  status["value"] = revision.status;
  status["name"] = StatusName(revision.status);
  status["closed"] = revision.status == kPublished;
  status["color.ansi"] = revision.status == kAccepted ? "green" : "magenta";
  Json fields = Json::object();
  fields["title"] = revision.text.title;
  fields["uri"] = RevisionUri(call.base_url, revision.id);
  fields["authorPHID"] = revision.author_phid;
  fields["status"] = std::move(status);
  // The first diff supplies both the repository and the diff PHID. The emptiness test must come
  // first, because front() on an empty vector is undefined; without diffs both fields are null.
  fields["repositoryPHID"] =
      !revision.diffs.empty() && revision.diffs.front().repository_phid
          ? Json(*revision.diffs.front().repository_phid)
          : Json(nullptr);
  fields["diffPHID"] = revision.diffs.empty()
                           ? Json(nullptr)
                           : Json(revision.diffs.front().phid);
  fields["summary"] = revision.text.summary;
  fields["testPlan"] = revision.text.test_plan;
  fields["isDraft"] = false;
  fields["holdAsDraft"] = false;
  fields["dateCreated"] = revision.created_at;
  fields["dateModified"] = revision.modified_at;
  fields["policy"] = Json{{"view", "users"}, {"edit", "users"}};
  return SearchEntry(revision.id, "DREV", revision.phid, std::move(fields));
}

// A constraint that is not a list counts as no constraint, while an empty list matches nothing,
// unlike the empty filters of differential.query. Values compare with their JSON type, so id 12
// matches 12 but not "12".
bool InList(const Json& list, const Json& value) {
  if (!list.is_array()) return true;
  for (const Json& item : list) {
    if (item == value) return true;
  }
  return false;
}

MethodResult Search(const CallContext& call) {
  JsonParamValue constraints = JsonParam(call.params, "constraints");
  // Constraints that are absent, do not decode or are not an object become an empty object, so the
  // contains tests below find nothing to filter by.
  Json wanted =
      constraints.present && constraints.valid && constraints.value.is_object()
          ? constraints.value
          : Json::object();
  std::string error;
  std::optional<std::vector<StoredRevision>> all =
      LoadRevisions(call.state, call.caller.team_id, &error);
  if (!all.has_value()) return MethodResult::Error(kErrConduitCore, error);
  Json data = Json::array();
  // Each constraint that is present must hold, and within one list a single equal value is enough.
  for (const StoredRevision& revision : *all) {
    if (wanted.contains("ids") && !InList(wanted["ids"], Json(revision.id))) {
      continue;
    }
    if (wanted.contains("phids") &&
        !InList(wanted["phids"], Json(revision.phid))) {
      continue;
    }
    if (wanted.contains("authorPHIDs") &&
        !InList(wanted["authorPHIDs"], Json(revision.author_phid))) {
      continue;
    }
    if (wanted.contains("statuses") &&
        !InList(wanted["statuses"], Json(revision.status))) {
      continue;
    }
    data.push_back(RevisionEntry(call, revision));
  }
  Json cursor = PageCursor();
  // The order member is added here for searches; edge.search returns the cursor as PageCursor
  // gives it.
  cursor["order"] = nullptr;
  return MethodResult::Ok(SearchAnswer(std::move(data), std::move(cursor)));
}

// Revisions on the onebox depend on none other: no parent or child edges.
MethodResult EdgeSearch(const CallContext&) {
  Json result = Json::object();
  result["data"] = Json::array();
  result["cursor"] = PageCursor();
  return MethodResult::Ok(std::move(result));
}

}  // namespace

// differential.query takes its status and statusName from here. A status that is neither accepted
// nor published gets "0", in step with the name StatusName falls back to.
LegacyStatus LegacyStatusOf(const std::string& status) {
  if (status == kAccepted) return {"2", StatusName(status)};
  if (status == kPublished) return {"3", StatusName(status)};
  return {"0", StatusName(status)};
}

std::vector<Method> RevisionEditMethods() {
  return {
      {"differential.revision.edit", &Edit},
      {"differential.revision.search", &Search},
      {"edge.search", &EdgeSearch},
  };
}

}  // namespace onebox::conduit

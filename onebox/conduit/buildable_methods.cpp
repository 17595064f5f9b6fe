/*
 * Lists and sets buildables, rows that tie a diff to a build status within one team. Both read
 * methods load all of the team's rows through LoadBuildables, filter them in memory with Wanted
 * and answer newest first, each in its own JSON shape. SetStatus writes a row and then reads it
 * back through the same loader to form its answer. Database failures leave the WithDatabase
 * callbacks as an error text and become kErrConduitCore answers.
 */
#include "onebox/conduit/buildable_methods.h"

#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "onebox/conduit/diff_store.h"
#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"
#include "onebox/conduit/phid.h"
#include "onebox/conduit/search_page.h"
#include "onebox/database.h"

namespace onebox::conduit {
namespace {

// A row of buildables joined with the revision of its diff. The container is looked up on each
// read and not stored with the row, so it follows the diff when the diff's revision changes.
struct StoredBuildable {
  int64_t id = 0;
  std::string phid;
  std::string object_phid;
  std::string container_phid;  // "" when the diff has no revision
  // SetStatus stores only building, passed or failed.
  std::string status;
  // Both times are seconds from std::time. A later SetStatus moves modified_at and leaves
  // created_at as it was.
  int64_t created_at = 0;
  int64_t modified_at = 0;
};

// A word outside the three known ones is its own name, so such a row can still be shown.
std::string StatusName(const std::string& status) {
  if (status == "building") return "Building";
  if (status == "passed") return "Passed";
  if (status == "failed") return "Failed";
  return status;
}

// The team's buildables, oldest first.
std::optional<std::vector<StoredBuildable>> LoadBuildables(
    State& state, const std::string& team_id, std::string* error) {
  return state.WithDatabase(
      [&](Database& db) -> std::optional<std::vector<StoredBuildable>> {
        // The left joins keep a buildable whose diff is not found or has no revision; inner joins
        // would drop the row. The revision must also belong to the buildable's team, so another
        // team's revision never appears as the container. COALESCE turns the missing PHID into "",
        // which OrNull later writes as null.
        Statement query(db.handle(), R"sql(
            SELECT b.id, b.phid, b.object_phid, COALESCE(r.phid, ''),
                   b.status, b.created_at, b.modified_at
            FROM buildables b
            LEFT JOIN diffs d ON d.phid = b.object_phid
            LEFT JOIN revisions r ON r.id = d.revision_id
                                 AND r.team_id = b.team_id
            WHERE b.team_id = ?1 ORDER BY b.id)sql");
        query.Bind(1, team_id);
        std::vector<StoredBuildable> out;
        while (query.Step()) {
          StoredBuildable b;
          // Column numbers count from 0 in the order of the SELECT list, while bound parameters
          // count from 1. A column added in the middle of the query shifts all the numbers after
          // it.
          b.id = query.ColumnInt(0);
          b.phid = query.ColumnText(1);
          b.object_phid = query.ColumnText(2);
          b.container_phid = query.ColumnText(3);
          b.status = query.ColumnText(4);
          b.created_at = query.ColumnInt(5);
          b.modified_at = query.ColumnInt(6);
          out.push_back(std::move(b));
        }
        // The end of the loop alone does not tell a finished list from a failed read, so ok() is
        // asked before the rows are handed out.
        if (!query.ok()) {
          *error = "cannot read buildables: " + query.error();
          return std::nullopt;
        }
        return out;
      });
}

Json OrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

// harbormaster.querybuildables' shape: ids are texts.
Json QueryEntry(const CallContext& call, const StoredBuildable& b) {
  // A row with id 7 gives the id "7", the monogram "B7" and a uri that is the base URL followed by
  // "/B7".
  Json entry = Json::object();
  entry["id"] = std::to_string(b.id);
  entry["phid"] = b.phid;
  entry["monogram"] = "B" + std::to_string(b.id);
  entry["uri"] = call.base_url + "/B" + std::to_string(b.id);
  entry["buildableStatus"] = b.status;
  entry["buildableStatusName"] = StatusName(b.status);
  entry["buildablePHID"] = b.object_phid;
  entry["containerPHID"] = OrNull(b.container_phid);
  entry["isManualBuildable"] = false;
  return entry;
}

// harbormaster.buildable.search's shape.
Json BuildableEntry(const StoredBuildable& b) {
  // Unlike in QueryEntry, the status is nested under "value" without a display name, and the id
  // goes to SearchEntry as a number.
  Json status = Json::object();
  status["value"] = b.status;
  Json fields = Json::object();
  fields["objectPHID"] = b.object_phid;
  fields["containerPHID"] = OrNull(b.container_phid);
  fields["buildableStatus"] = std::move(status);
  fields["isManual"] = false;
  fields["uri"] = nullptr;
  fields["dateCreated"] = b.created_at;
  fields["dateModified"] = b.modified_at;
  fields["policy"] = Json{{"view", "users"}, {"edit", "users"}};
  return SearchEntry(b.id, "HMBB", b.phid, std::move(fields));
}

// The texts of a list parameter; an item that is itself the JSON text of a
// list (as some clients send "buildablePHIDs[]") counts by its items.
std::set<std::string> PhidSet(const Json& params, const char* name) {
  std::set<std::string> out;
  for (const std::string& item : ListParam(params, name)) {
    if (!item.empty() && item.front() == '[') {
      // With exceptions off, bad JSON gives a discarded value, which is not an array, so "[abc"
      // falls through and is kept as a plain text. The item ["P1","P2"] adds P1 and P2, and []
      // adds nothing. Items of the inner list that are not strings are dropped.
      Json list = Json::parse(item, nullptr, false);
      if (list.is_array()) {
        for (const Json& phid : list) {
          if (phid.is_string()) out.insert(phid.get<std::string>());
        }
        continue;
      }
    }
    out.insert(item);
  }
  return out;
}

// An empty set means the caller set no such filter, so it lets every value through.
bool Wanted(const std::set<std::string>& wanted, const std::string& value) {
  return wanted.empty() || wanted.count(value) > 0;
}

MethodResult QueryBuildables(const CallContext& call) {
  const std::set<std::string> objects = PhidSet(call.params, "buildablePHIDs");
  const std::set<std::string> containers =
      PhidSet(call.params, "containerPHIDs");
  // The onebox has no manual buildables: asking for manual ones only finds
  // nothing.
  const bool manual_only =
      TextParam(call.params, "manualBuildables").value_or("") == "true";
  std::string error;
  auto all = LoadBuildables(call.state, call.caller.team_id, &error);
  if (!all.has_value()) return MethodResult::Error(kErrConduitCore, error);
  Json data = Json::array();
  // The rows come oldest first, so walking backwards puts the highest id first. The manual_only
  // test is in the loop condition, after the load, so a failed read is reported even when the
  // answer would be empty.
  for (auto it = all->rbegin(); it != all->rend() && !manual_only; ++it) {
    if (!Wanted(objects, it->object_phid)) continue;
    if (!Wanted(containers, it->container_phid)) continue;
    data.push_back(QueryEntry(call, *it));
  }
  Json result = Json::object();
  result["data"] = std::move(data);
  // All matches go out in one answer; the method reads no limit or cursor from the call.
  result["cursor"] = PageCursor();
  return MethodResult::Ok(std::move(result));
}

std::set<std::string> ConstraintSet(const Json& constraints, const char* name) {
  std::set<std::string> out;
  // The contains test has to come first: operator[] on a const JSON object must not be given a key
  // that is absent. A constraint that is missing, not a list, or without strings gives an empty
  // set, which Wanted treats as no filter.
  if (constraints.contains(name) && constraints[name].is_array()) {
    for (const Json& item : constraints[name]) {
      if (item.is_string()) out.insert(item.get<std::string>());
    }
  }
  return out;
}

MethodResult BuildableSearch(const CallContext& call) {
  JsonParamValue constraints = JsonParam(call.params, "constraints");
  // Constraints that are absent, malformed or not an object count as an empty object, so the
  // search runs unfiltered instead of failing.
  const Json wanted =
      constraints.present && constraints.valid && constraints.value.is_object()
          ? constraints.value
          : Json::object();
  const auto phids = ConstraintSet(wanted, "phids");
  const auto objects = ConstraintSet(wanted, "objectPHIDs");
  const auto containers = ConstraintSet(wanted, "containerPHIDs");
  const auto statuses = ConstraintSet(wanted, "statuses");
  std::string error;
  auto all = LoadBuildables(call.state, call.caller.team_id, &error);
  if (!all.has_value()) return MethodResult::Error(kErrConduitCore, error);
  Json data = Json::array();
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    // The four constraints must all hold, while within one of them any listed value will do. For
    // statuses passed and failed plus one object PHID, that object's row is kept if it has either
    // status.
    if (!Wanted(phids, it->phid) || !Wanted(objects, it->object_phid) ||
        !Wanted(containers, it->container_phid) ||
        !Wanted(statuses, it->status)) {
      continue;
    }
    data.push_back(BuildableEntry(*it));
  }
  return MethodResult::Ok(SearchAnswer(std::move(data), PageCursor()));
}

MethodResult SetStatus(const CallContext& call) {
  const std::string object = TextParam(call.params, "objectPHID").value_or("");
  const std::string status = TextParam(call.params, "status").value_or("");
  // Checked before any database work, so an unknown word is never stored.
  if (status != "building" && status != "passed" && status != "failed") {
    return MethodResult::Error(
        kErrConduitCore,
        "Status \"" + status + "\" is not one of building, passed, failed.");
  }
  // Has to precede the write, or a buildable could be stored for a diff that is reported missing.
  if (auto missing = MissingDiff(call, object)) return std::move(*missing);
  std::string error;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  call.state.WithDatabase([&](Database& db) {
    // Team and object together identify a buildable, and the conflict clause needs a unique index
    // over that pair. On a conflict the fresh PHID in ?1 is discarded and the row keeps its id,
    // phid and created_at. ?5 fills both dates, so a new row starts with them equal.
    Statement upsert(db.handle(), R"sql(
        INSERT INTO buildables (phid, team_id, object_phid, status,
                                created_at, modified_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?5)
        ON CONFLICT (team_id, object_phid)
        DO UPDATE SET status = excluded.status,
                      modified_at = excluded.modified_at)sql");
    upsert.Bind(1, NewPhid("HMBB"))
        .Bind(2, call.caller.team_id)
        .Bind(3, object)
        .Bind(4, status)
        .Bind(5, now);
    upsert.Step();
    if (!upsert.ok()) error = "cannot store the buildable: " + upsert.error();
  });
  if (!error.empty()) return MethodResult::Error(kErrConduitCore, error);
  // The id, the container and, after a conflict, the PHID are known only to the database, so the
  // answer is read back and not put together from the call.
  auto all = LoadBuildables(call.state, call.caller.team_id, &error);
  if (!all.has_value()) return MethodResult::Error(kErrConduitCore, error);
  for (const StoredBuildable& b : *all) {
    if (b.object_phid == object) return MethodResult::Ok(QueryEntry(call, b));
  }
  // Write and read are separate WithDatabase calls; this answers the case where the second one no
  // longer finds the row.
  return MethodResult::Error(kErrConduitCore, "the buildable was not kept");
}

}  // namespace

std::vector<Method> BuildableMethods() {
  return {
      {"harbormaster.querybuildables", &QueryBuildables},
      {"harbormaster.buildable.search", &BuildableSearch},
      {"onebox.buildable.setstatus", &SetStatus},
  };
}

}  // namespace onebox::conduit

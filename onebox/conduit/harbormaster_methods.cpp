/*
 * Gives clients build targets to report to and stores their reports. QueryAutotargets maps each
 * requested key of a diff to a target PHID, creating the row when needed; SendMessage takes such a
 * PHID and adds a row to build_messages with the lint and unit results. The build_targets table
 * ties the two together: a message is kept only if its target exists there for the caller's team.
 * Database errors leave the WithDatabase lambdas in a captured string and become results
 * afterwards.
 */
#include "onebox/conduit/harbormaster_methods.h"

#include <sqlite3.h>

#include <ctime>
#include <optional>
#include <string>

#include "onebox/conduit/diff_store.h"
#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"
#include "onebox/conduit/phid.h"
#include "onebox/database.h"

namespace onebox::conduit {
namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The target of (object, key), created on first use, so that every call
// answers the same PHID. Nothing with `error` set on failure.
std::optional<std::string> TargetFor(Database& db, const std::string& team_id,
                                     const std::string& object_phid,
                                     const std::string& key,
                                     std::string* error) {
  Statement insert(db.handle(), R"sql(
      INSERT OR IGNORE INTO build_targets (phid, team_id, object_phid,
                                           target_key, created_at)
      VALUES (?1, ?2, ?3, ?4, ?5))sql");
  // The new PHID is only an offer: when the insert is ignored as a duplicate, it is dropped and
  // the select below finds the one already stored.
  insert.Bind(1, NewPhid("HMBT"))
      .Bind(2, team_id)
      .Bind(3, object_phid)
      .Bind(4, key)
      .Bind(5, Now());
  insert.Step();
  Statement query(db.handle(), R"sql(
      SELECT phid FROM build_targets
      WHERE team_id = ?1 AND object_phid = ?2 AND target_key = ?3)sql");
  query.Bind(1, team_id).Bind(2, object_phid).Bind(3, key);
  // After a good insert a row must exist, so finding none counts as a failure too.
  if (!insert.ok() || !query.Step()) {
    *error = "cannot make the build target " + key + ": " + insert.error() +
             query.error();
    return std::nullopt;
  }
  return query.ColumnText(0);
}

MethodResult QueryAutotargets(const CallContext& call) {
  const std::string object = TextParam(call.params, "objectPHID").value_or("");
  // MissingDiff yields a result only when the object is to be refused, and that result is then the
  // whole answer.
  if (auto missing = MissingDiff(call, object)) return std::move(*missing);
  std::string error;
  const std::vector<std::string> keys = ListParam(call.params, "targetKeys");
  Json targets = Json::object();
  call.state.WithDatabase([&](Database& db) {
    for (const std::string& key : keys) {
      std::optional<std::string> phid =
          TargetFor(db, call.caller.team_id, object, key, &error);
      // Ends the whole loop at the first failure; the targets gathered so far are not returned,
      // since error is now set.
      if (!phid.has_value()) return;
      targets[key] = *phid;
    }
  });
  if (!error.empty()) return MethodResult::Error(kErrConduitCore, error);
  Json result = Json::object();
  result["targetMap"] = std::move(targets);
  return MethodResult::Ok(std::move(result));
}

// "lint" and "unit" are kept as the JSON text they describe.
std::optional<std::string> ResultsText(const JsonParamValue& value) {
  if (!value.present) return std::nullopt;
  // Invalid UTF-8 is replaced by U+FFFD here; the JSON library's default handler would throw
  // instead.
  return value.value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

MethodResult SendMessage(const CallContext& call) {
  const std::string target =
      TextParam(call.params, "buildTargetPHID").value_or("");
  const std::string type = TextParam(call.params, "type").value_or("");
  if (type != "pass" && type != "fail" && type != "work") {
    return MethodResult::Error(
        kErrConduitCore,
        "Message type \"" + type + "\" is not one of pass, fail, work.");
  }
  JsonParamValue lint = JsonParam(call.params, "lint");
  JsonParamValue unit = JsonParam(call.params, "unit");
  if (!lint.valid || !unit.valid) {
    return MethodResult::Error(kErrConduitCore,
                               "\"lint\" and \"unit\" must be JSON.");
  }
  std::string error;
  bool stored = call.state.WithDatabase([&](Database& db) {
    // Inserting through the team's own target makes an unknown (or
    // another team's) target insert nothing.
    Statement insert(db.handle(), R"sql(
        INSERT INTO build_messages (target_phid, type, lint, unit,
                                    author_phid, created_at)
        SELECT phid, ?3, ?4, ?5, ?6, ?7 FROM build_targets
        WHERE phid = ?1 AND team_id = ?2)sql");
    insert.Bind(1, target).Bind(2, call.caller.team_id).Bind(3, type);
    // A parameter left unbound is NULL in SQLite, so an absent lint or unit is stored as NULL
    // rather than as text.
    if (auto text = ResultsText(lint)) insert.Bind(4, *text);
    if (auto text = ResultsText(unit)) insert.Bind(5, *text);
    insert.Bind(6, call.caller.phid).Bind(7, Now());
    insert.Step();
    error = insert.error();
    // sqlite3_changes tells of the last completed insert, update or delete on the connection, so
    // it is read before another statement runs and only after ok(): a failed insert would leave an
    // older count.
    return insert.ok() && sqlite3_changes(db.handle()) > 0;
  });
  if (!error.empty()) return MethodResult::Error(kErrConduitCore, error);
  if (!stored) {
    return MethodResult::Error(kErrConduitCore,
                               "No such build target: \"" + target + "\".");
  }
  return MethodResult::Ok(nullptr);
}

}  // namespace

std::vector<Method> HarbormasterMethods() {
  return {
      {"harbormaster.queryautotargets", &QueryAutotargets},
      {"harbormaster.sendmessage", &SendMessage},
  };
}

}  // namespace onebox::conduit

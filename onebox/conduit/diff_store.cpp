/*
 * Keeps diffs, their change records and their properties in SQLite. A diff is written as one
 * parent row plus one row per change in a single transaction, and read back by loading the parent
 * rows first and then the children of each. Reads and property writes are limited to the caller's
 * team inside the SQL. The binding and reading of the optional fields depend on the order of
 * kDiffFieldParams, which has to agree with the column lists in both statements. Failures travel
 * as text in `error`, next to an empty or false result.
 */
#include "onebox/conduit/diff_store.h"

#include <sqlite3.h>

#include <ctime>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/phid.h"
#include "onebox/database.h"

namespace onebox::conduit {
namespace {

// Eleven at present. Adding a parameter also means adding its column to the INSERT and the SELECT
// below, at the same position.
constexpr int kFieldCount =
    sizeof(kDiffFieldParams) / sizeof(kDiffFieldParams[0]);

// Runs `body` in a write transaction; rolls back when it returns an error.
template <typename Body>
std::string InTransaction(Database& db, Body body) {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here, before `body` has
  // done any work, and not at its first insert.
  std::string error = db.Exec("BEGIN IMMEDIATE;");
  if (!error.empty()) return "cannot start a transaction: " + error;
  error = body();
  // COMMIT can fail too, and its error then leads to the same rollback. The result of ROLLBACK is
  // dropped so that the caller gets the first error, the one that explains the failure.
  if (error.empty()) error = db.Exec("COMMIT;");
  if (!error.empty()) db.Exec("ROLLBACK;");
  return error;
}

// Appends to the vectors of `diff`, so it expects them empty. After a failure they may hold part
// of the rows, and the caller has to discard the diff.
bool LoadChildren(Database& db, StoredDiff& diff, std::string* error) {
  Statement changes(db.handle(),
                    "SELECT id, record FROM diff_changes WHERE diff_id = ?1 "
                    "ORDER BY id");
  changes.Bind(1, diff.id);
  while (changes.Step()) {
    diff.changes.emplace_back(changes.ColumnInt(0), changes.ColumnText(1));
  }
  Statement properties(db.handle(),
                       "SELECT name, data FROM diff_properties "
                       "WHERE diff_id = ?1 ORDER BY name");
  properties.Bind(1, diff.id);
  while (properties.Step()) {
    diff.properties.emplace_back(properties.ColumnText(0),
                                 properties.ColumnText(1));
  }
  // Step() returns false both at the end of the rows and on an error, so only this check tells a
  // complete list from one cut short.
  if (!changes.ok() || !properties.ok()) {
    *error = "cannot read diff " + std::to_string(diff.id) + ": " +
             changes.error() + properties.error();
    return false;
  }
  return true;
}

}  // namespace

// The fields may leave out names or map them to nothing; both end up as NULL. The single timestamp
// serves as creation and modification time, because ?4 is used twice in the INSERT.
std::optional<NewDiff> CreateDiff(State& state, const User& author,
                                  const DiffFields& fields,
                                  const std::vector<std::string>& changes,
                                  std::string* error) {
  NewDiff diff;
  // Made before the insert so that the new row can be found again by it, which is how the numeric
  // id is learned below.
  diff.phid = NewPhid("DIFF");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  *error = state.WithDatabase([&](Database& db) {
    return InTransaction(db, [&]() -> std::string {
      // Fields that were not sent stay unbound, which stores NULL.
      Statement insert(db.handle(), R"sql(
          INSERT INTO diffs (phid, team_id, author_phid, created_at,
                             modified_at, repository_phid, source_machine,
                             source_path, branch, bookmark,
                             source_control_system, source_control_path,
                             source_control_base_revision, creation_method,
                             lint_status, unit_status)
          VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,
                  ?14, ?15))sql");
      insert.Bind(1, diff.phid).Bind(2, author.team_id).Bind(3, author.phid);
      insert.Bind(4, now);
      // Parameters 1 to 4 are taken, so field i goes to 5 + i: repositoryPHID (i = 0) to ?5 and
      // unitStatus (i = 10) to ?15.
      for (int i = 0; i < kFieldCount; ++i) {
        auto value = fields.find(kDiffFieldParams[i]);
        if (value != fields.end() && value->second.has_value()) {
          insert.Bind(5 + i, *value->second);
        }
      }
      insert.Step();
      if (!insert.ok()) return "cannot store the diff: " + insert.error();

      Statement id(db.handle(), "SELECT id FROM diffs WHERE phid = ?1");
      id.Bind(1, diff.phid);
      if (!id.Step()) return "cannot read the new diff: " + id.error();
      diff.id = id.ColumnInt(0);

      Statement row(db.handle(),
                    "INSERT INTO diff_changes (diff_id, record) "
                    "VALUES (?1, ?2)");
      for (const std::string& change : changes) {
        // The statement is prepared once and run for each change. SQLite refuses new bindings on a
        // statement that has been stepped until it is reset.
        row.Reset();
        row.Bind(1, diff.id).Bind(2, change);
        row.Step();
        if (!row.ok()) return "cannot store a change: " + row.error();
      }
      return "";
    });
  });
  // Tested instead of diff.id, which is already set when a later change or the COMMIT fails and
  // would then name a row that was rolled back.
  if (!error->empty()) return std::nullopt;
  return diff;
}

// The inner join drops a diff whose author has no row in users. If the children of one diff cannot
// be read, the whole call fails instead of answering a shorter list.
std::optional<std::vector<StoredDiff>> LoadDiffs(State& state,
                                                 const std::string& team_id,
                                                 const DiffFilter& wanted,
                                                 std::string* error) {
  return state.WithDatabase(
      [&](Database& db) -> std::optional<std::vector<StoredDiff>> {
        // Each field comes with its IS NULL flag, so an absent field reads
        // back as null rather than "".
        Statement query(db.handle(), R"sql(
            SELECT d.id, d.phid, d.revision_id, d.revision_id IS NULL,
                   d.created_at, d.modified_at, u.user_name, u.email,
                   d.repository_phid, d.repository_phid IS NULL,
                   d.source_machine, d.source_machine IS NULL,
                   d.source_path, d.source_path IS NULL,
                   d.branch, d.branch IS NULL,
                   d.bookmark, d.bookmark IS NULL,
                   d.source_control_system, d.source_control_system IS NULL,
                   d.source_control_path, d.source_control_path IS NULL,
                   d.source_control_base_revision,
                   d.source_control_base_revision IS NULL,
                   d.creation_method, d.creation_method IS NULL,
                   d.lint_status, d.lint_status IS NULL,
                   d.unit_status, d.unit_status IS NULL
            FROM diffs d JOIN users u ON u.phid = d.author_phid
            WHERE d.team_id = ?1
            ORDER BY d.id DESC)sql");
        query.Bind(1, team_id);
        std::vector<StoredDiff> diffs;
        while (query.Step()) {
          StoredDiff diff;
          diff.id = query.ColumnInt(0);
          diff.phid = query.ColumnText(1);
          if (query.ColumnInt(3) == 0) diff.revision_id = query.ColumnInt(2);
          // The filter runs in C++ over all of the team's rows, so its cost grows with the team's
          // history. It comes before the other columns are read and before any children are
          // loaded, which spares rejected diffs that work.
          if (!wanted(diff.id, diff.revision_id)) continue;
          diff.created_at = query.ColumnInt(4);
          diff.modified_at = query.ColumnInt(5);
          diff.author_name = query.ColumnText(6);
          diff.author_email = query.ColumnText(7);
          for (int i = 0; i < kFieldCount; ++i) {
            // The key is created even when the column is NULL, so a loaded diff has an entry for
            // each name, empty where nothing was sent.
            std::optional<std::string>& field =
                diff.fields[kDiffFieldParams[i]];
            // Eight columns come first, then a value and its flag for each field: i = 0 reads
            // columns 8 and 9, i = 10 reads 28 and 29.
            if (query.ColumnInt(9 + 2 * i) == 0) {
              field = query.ColumnText(8 + 2 * i);
            }
          }
          diffs.push_back(std::move(diff));
        }
        if (!query.ok()) {
          *error = "cannot read diffs: " + query.error();
          return std::nullopt;
        }
        for (StoredDiff& diff : diffs) {
          if (!LoadChildren(db, diff, error)) return std::nullopt;
        }
        return diffs;
      });
}

// Three outcomes: true, false for an unknown phid or one of another team, and nothing when the
// query failed.
std::optional<bool> DiffPhidExists(State& state, const std::string& team_id,
                                   const std::string& phid,
                                   std::string* error) {
  return state.WithDatabase([&](Database& db) -> std::optional<bool> {
    Statement query(db.handle(),
                    "SELECT 1 FROM diffs WHERE phid = ?1 AND team_id = ?2");
    query.Bind(1, phid).Bind(2, team_id);
    bool found = query.Step();
    if (!query.ok()) {
      *error = "cannot look up diffs: " + query.error();
      return std::nullopt;
    }
    return found;
  });
}

// A returned value means the calling method should stop and answer with it; an empty one means it
// can go on. A failed lookup and a missing diff share the error code and differ in their text.
std::optional<MethodResult> MissingDiff(const CallContext& call,
                                        const std::string& phid) {
  std::string error;
  std::optional<bool> exists =
      DiffPhidExists(call.state, call.caller.team_id, phid, &error);
  if (!exists.has_value()) return MethodResult::Error(kErrConduitCore, error);
  if (!*exists) {
    return MethodResult::Error(kErrConduitCore,
                               "No such diff: objectPHID \"" + phid + "\".");
  }
  return std::nullopt;
}

// Works as one statement, so the check for the diff and the write cannot be separated by another
// change. Writing an existing name replaces its data.
bool SetDiffProperty(State& state, const std::string& team_id, int64_t diff_id,
                     const std::string& name, const std::string& data,
                     std::string* error) {
  // Callers tell "no such diff" from a database failure by whether `error` is empty, so text left
  // from an earlier call must not remain.
  error->clear();
  return state.WithDatabase([&](Database& db) {
    // The team check is in the statement: another team's diff id matches no
    // row, exactly like an unknown one.
    Statement upsert(db.handle(), R"sql(
        INSERT INTO diff_properties (diff_id, name, data)
        SELECT id, ?3, ?4 FROM diffs WHERE id = ?1 AND team_id = ?2
        ON CONFLICT (diff_id, name) DO UPDATE SET data = excluded.data)sql");
    upsert.Bind(1, diff_id).Bind(2, team_id).Bind(3, name).Bind(4, data);
    upsert.Step();
    if (!upsert.ok()) {
      *error = "cannot store the property: " + upsert.error();
      return false;
    }
    // When the SELECT finds no diff, nothing is inserted and the count is 0. An insert and a
    // replacement both count as 1, even if the new data equals the old.
    return sqlite3_changes(db.handle()) > 0;
  });
}

}  // namespace onebox::conduit

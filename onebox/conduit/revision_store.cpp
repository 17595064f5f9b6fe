/*
 * Keeps a team's revisions in SQLite, with their attached diffs, commit hashes and comments, and
 * lists the team's users. Writes run inside InTransaction, so that a revision's row, its diff, the
 * copied hashes and the comment are kept together or not at all; creating and updating then read
 * the revision back and return what was stored. Reads go through ReadRevisions, which collects the
 * rows first and then adds the hashes and diffs of each. A failure is an empty optional or false,
 * with the reason in the last argument.
 */
#include "onebox/conduit/revision_store.h"

#include <ctime>
#include <optional>
#include <string>

#include "onebox/conduit/phid.h"
#include "onebox/database.h"

namespace onebox::conduit {
namespace {

// The status a revision gets when it is created. An update leaves the status as it is;
// SetRevisionStatus is what changes it here.
constexpr char kNeedsReview[] = "needs-review";

// Writes a list as compact JSON for a single text column. Bytes that are not valid UTF-8 are
// replaced, because the JSON library would otherwise throw while writing them.
std::string ListText(const std::vector<std::string>& items) {
  return Json(items).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reverse of ListText, tolerant of what it finds: text that is not a JSON list gives an empty
// list, and items that are not strings are skipped. For example ["a",5,"b"] is read as a and b.
std::vector<std::string> ListFromText(const std::string& text) {
  Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Runs `body` in a write transaction and rolls back when it fails. A
// failure with an empty code is a database error.
template <typename Body>
bool InTransaction(Database& db, StoreFailure* failure, Body body) {
  // IMMEDIATE takes SQLite's write lock at the start, so what `body` reads before it writes cannot
  // be changed by another connection in between.
  std::string error = db.Exec("BEGIN IMMEDIATE;");
  if (!error.empty()) {
    *failure = {"ERR-CONDUIT-CORE", "cannot start a transaction: " + error};
    return false;
  }
  // `body` returns false to give up and must have filled `failure` itself by then; this function
  // only describes failures of BEGIN and COMMIT.
  bool ok = body();
  if (ok) {
    error = db.Exec("COMMIT;");
    if (!error.empty()) {
      *failure = {"ERR-CONDUIT-CORE", "cannot commit: " + error};
      ok = false;
    }
  }
  // Also reached after a failed COMMIT, which can leave the transaction open. Without the rollback
  // the next BEGIN on this connection would be refused.
  if (!ok) db.Exec("ROLLBACK;");
  return ok;
}

// Step returns false both at the end of the rows and on an error, so callers ask here which it
// was. It returns true, with `failure` filled in, only for an error; `what` completes the sentence
// "cannot ...".
bool DatabaseFailed(const Statement& statement, const char* what,
                    StoreFailure* failure) {
  if (statement.ok()) return false;
  *failure = {"ERR-CONDUIT-CORE",
              std::string("cannot ") + what + ": " + statement.error()};
  return true;
}

// Checks that the team's diff exists and is free (or already belongs to
// `revision_id`), then attaches it and takes its local commits' hashes.
bool AttachDiff(Database& db, const std::string& team_id, int64_t revision_id,
                int64_t diff_id, StoreFailure* failure) {
  // The second column tells a diff without a revision from one that has a number, which the number
  // column alone does not show. The team is part of the condition, so another team's diff is
  // reported as not existing.
  Statement diff(db.handle(),
                 "SELECT revision_id, revision_id IS NULL FROM diffs "
                 "WHERE id = ?1 AND team_id = ?2");
  diff.Bind(1, diff_id).Bind(2, team_id);
  if (!diff.Step()) {
    if (DatabaseFailed(diff, "read the diff", failure)) return false;
    *failure = {"ERR_BAD_DIFF",
                "Diff " + std::to_string(diff_id) + " does not exist."};
    return false;
  }
  // Refuses a diff held by a different revision and lets the same one through, so attaching a diff
  // again to its own revision works. With the diff on D4, a call for D4 goes on and a call for D5
  // fails.
  if (diff.ColumnInt(1) == 0 && diff.ColumnInt(0) != revision_id) {
    *failure = {"ERR_BAD_DIFF", "Diff " + std::to_string(diff_id) +
                                    " is already attached to revision D" +
                                    std::to_string(diff.ColumnInt(0)) + "."};
    return false;
  }
  // The id alone is enough here, since the query above has already matched the diff to the team
  // within the same transaction.
  Statement attach(db.handle(),
                   "UPDATE diffs SET revision_id = ?1 WHERE id = ?2");
  attach.Bind(1, revision_id).Bind(2, diff_id);
  attach.Step();
  if (DatabaseFailed(attach, "attach the diff", failure)) return false;

  Statement property(db.handle(),
                     "SELECT data FROM diff_properties "
                     "WHERE diff_id = ?1 AND name = 'local:commits'");
  property.Bind(1, diff_id);
  if (!property.Step()) {
    // A diff sent without its commits leaves the revision's hashes alone.
    return !DatabaseFailed(property, "read the diff's commits", failure);
  }
  // Parsing without exceptions turns bad text into a value that is not an object. The old hashes
  // are still deleted in that case, and the revision is left with none.
  Json commits = Json::parse(property.ColumnText(0), nullptr, false);
  Statement clear(db.handle(),
                  "DELETE FROM revision_hashes WHERE revision_id = ?1");
  // The hashes describe the newest attached diff only, so the earlier ones are removed before the
  // new ones go in.
  clear.Bind(1, revision_id);
  clear.Step();
  if (DatabaseFailed(clear, "replace the revision's hashes", failure)) {
    return false;
  }
  if (!commits.is_object()) return true;
  for (const auto& [key, commit] : commits.items()) {
    // Each commit gives up to two rows. An entry with commit "c1" and tree "t1" is stored as gtcm
    // c1 and then gttr t1, and this order of insertion is the order in which LoadChildren reads
    // them back.
    for (const auto& [kind, member] :
         {std::pair{"gtcm", "commit"}, std::pair{"gttr", "tree"}}) {
      // A missing or non-text member skips just that one hash. The order of the tests matters:
      // looking up a key in a constant JSON object requires that the key exists.
      if (!commit.is_object() || !commit.contains(member) ||
          !commit[member].is_string()) {
        continue;
      }
      Statement insert(db.handle(),
                       "INSERT INTO revision_hashes (revision_id, kind, hash) "
                       "VALUES (?1, ?2, ?3)");
      insert.Bind(1, revision_id)
          .Bind(2, kind)
          .Bind(3, commit[member].get<std::string>());
      insert.Step();
      if (DatabaseFailed(insert, "store a hash", failure)) return false;
    }
  }
  return true;
}

bool StoreComment(Database& db, int64_t revision_id, int64_t diff_id,
                  const User& author, const std::string& comment, int64_t now,
                  StoreFailure* failure) {
  // An update without a message is normal: it counts as success and leaves no row.
  if (comment.empty()) return true;
  Statement insert(db.handle(), R"sql(
      INSERT INTO revision_comments (revision_id, diff_id, author_phid,
                                     message, created_at)
      VALUES (?1, ?2, ?3, ?4, ?5))sql");
  insert.Bind(1, revision_id).Bind(2, diff_id).Bind(3, author.phid);
  insert.Bind(4, comment).Bind(5, now);
  insert.Step();
  return !DatabaseFailed(insert, "store the comment", failure);
}

// Keeps NULL apart from an empty text. The query must select "x IS NULL" directly after x, because
// the flag is read from the following column: for column 2 it looks at column 3.
std::optional<std::string> OptionalColumn(const Statement& row, int column) {
  if (row.ColumnInt(column + 1) != 0) return std::nullopt;
  return row.ColumnText(column);
}

// Adds the hashes and diffs to a revision whose own columns are already filled in; `revision.id`
// must be set, as both queries use it.
bool LoadChildren(Database& db, const std::string& team_id,
                  StoredRevision& revision, std::string* error) {
  Statement hashes(db.handle(),
                   "SELECT kind, hash FROM revision_hashes "
                   "WHERE revision_id = ?1 ORDER BY rowid");
  hashes.Bind(1, revision.id);
  // The loop also ends on an error, which is why both statements are checked together after the
  // second loop.
  while (hashes.Step()) {
    revision.hashes.emplace_back(hashes.ColumnText(0), hashes.ColumnText(1));
  }
  Statement diffs(db.handle(), R"sql(
      SELECT id, phid, branch, branch IS NULL,
             repository_phid, repository_phid IS NULL,
             source_path, source_path IS NULL
      FROM diffs WHERE team_id = ?2 AND revision_id = ?1
      ORDER BY id DESC)sql");
  // The team is in the query so that its index on (team, revision) applies.
  diffs.Bind(1, revision.id).Bind(2, team_id);
  while (diffs.Step()) {
    RevisionDiff diff;
    diff.id = diffs.ColumnInt(0);
    diff.phid = diffs.ColumnText(1);
    // The indexes go up by two because each of these columns is followed by its NULL flag.
    diff.branch = OptionalColumn(diffs, 2);
    diff.repository_phid = OptionalColumn(diffs, 4);
    diff.source_path = OptionalColumn(diffs, 6);
    revision.diffs.push_back(std::move(diff));
  }
  // The message joins the error texts of both statements, since either of them may have failed.
  if (!hashes.ok() || !diffs.ok()) {
    *error = "cannot read revision D" + std::to_string(revision.id) + ": " +
             hashes.error() + diffs.error();
    return false;
  }
  return true;
}

// The team's revisions, newest first, or only the one numbered `only`.
std::optional<std::vector<StoredRevision>> ReadRevisions(
    State& state, const std::string& team_id, std::optional<int64_t> only,
    std::string* error) {
  // An empty optional means the database failed, while finding no revision is an empty list.
  // Callers have to keep the two apart.
  return state.WithDatabase(
      [&](Database& db) -> std::optional<std::vector<StoredRevision>> {
        static constexpr char kColumns[] = R"sql(
            SELECT id, phid, author_phid, title, summary, test_plan,
                   reviewers, ccs, status, created_at, modified_at
            FROM revisions)sql";
        // One revision is found by its number alone, not among the team's.
        Statement query(
            db.handle(),
            std::string(kColumns) +
                (only.has_value() ? " WHERE id = ?2 AND team_id = ?1"
                                  : " WHERE team_id = ?1 ORDER BY id DESC"));
        // The team is ?1 in both forms of the query. The number ?2 exists only in the form for one
        // revision, so it is bound only there.
        query.Bind(1, team_id);
        if (only.has_value()) query.Bind(2, *only);
        std::vector<StoredRevision> revisions;
        while (query.Step()) {
          StoredRevision revision;
          revision.id = query.ColumnInt(0);
          revision.phid = query.ColumnText(1);
          revision.author_phid = query.ColumnText(2);
          revision.text.title = query.ColumnText(3);
          revision.text.summary = query.ColumnText(4);
          revision.text.test_plan = query.ColumnText(5);
          revision.text.reviewers = ListFromText(query.ColumnText(6));
          revision.text.ccs = ListFromText(query.ColumnText(7));
          revision.status = query.ColumnText(8);
          revision.created_at = query.ColumnInt(9);
          revision.modified_at = query.ColumnInt(10);
          revisions.push_back(std::move(revision));
        }
        if (!query.ok()) {
          *error = "cannot read revisions: " + query.error();
          return std::nullopt;
        }
        // If the hashes or diffs of one revision cannot be read, the whole answer is given up, so
        // a caller never gets a list with half-filled entries.
        for (StoredRevision& revision : revisions) {
          if (!LoadChildren(db, team_id, revision, error)) {
            return std::nullopt;
          }
        }
        return revisions;
      });
}

// Turns the two ways of not getting a revision into two codes: ERR-CONDUIT-CORE for a database
// error and ERR_BAD_REVISION for a number the team does not have, which includes another team's
// revisions.
std::optional<StoredRevision> LoadOne(State& state, const std::string& team_id,
                                      int64_t id, StoreFailure* failure) {
  std::string error;
  std::optional<std::vector<StoredRevision>> found =
      ReadRevisions(state, team_id, id, &error);
  if (!found.has_value()) {
    *failure = {"ERR-CONDUIT-CORE", error};
    return std::nullopt;
  }
  for (StoredRevision& revision : *found) {
    if (revision.id == id) return std::move(revision);
  }
  *failure = {"ERR_BAD_REVISION",
              "Revision D" + std::to_string(id) + " does not exist."};
  return std::nullopt;
}

}  // namespace

std::string RevisionUri(const std::string& base_url, int64_t id) {
  return base_url + "/D" + std::to_string(id);
}

// Inserts the revision, attaches the diff and reads the result back. If the diff is unknown or
// already taken, the rollback removes the new row again, so no revision without its diff remains.
std::optional<StoredRevision> CreateRevision(State& state, const User& author,
                                             const RevisionText& text,
                                             int64_t diff_id,
                                             StoreFailure* failure) {
  // The PHID is made before the insert because it is also the key by which the new row's number is
  // looked up afterwards.
  const std::string phid = NewPhid("DREV");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t id = 0;
  bool ok = state.WithDatabase([&](Database& db) {
    return InTransaction(db, failure, [&]() {
      Statement insert(db.handle(), R"sql(
          INSERT INTO revisions (phid, team_id, author_phid, title, summary,
                                 test_plan, reviewers, ccs, status,
                                 created_at, modified_at)
          VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10))sql");
      insert.Bind(1, phid).Bind(2, author.team_id).Bind(3, author.phid);
      insert.Bind(4, text.title).Bind(5, text.summary).Bind(6, text.test_plan);
      insert.Bind(7, ListText(text.reviewers)).Bind(8, ListText(text.ccs));
      // The time is bound once and used for both created_at and modified_at, so the two are equal
      // until the first change.
      insert.Bind(9, kNeedsReview).Bind(10, now);
      insert.Step();
      if (DatabaseFailed(insert, "store the revision", failure)) return false;
      Statement read(db.handle(), "SELECT id FROM revisions WHERE phid = ?1");
      read.Bind(1, phid);
      if (!read.Step()) {
        *failure = {"ERR-CONDUIT-CORE",
                    "cannot read the new revision: " + read.error()};
        return false;
      }
      id = read.ColumnInt(0);
      // The revision is new, so its number cannot match one already on the diff: any diff that has
      // a revision is refused here.
      return AttachDiff(db, author.team_id, id, diff_id, failure);
    });
  });
  if (!ok) return std::nullopt;
  // Read after the commit, so the result includes the diff and the hashes that were just attached.
  return LoadOne(state, author.team_id, id, failure);
}

// Changes the texts that were sent, attaches the diff and stores the comment in one transaction.
// An unknown revision is refused before anything is written.
std::optional<StoredRevision> UpdateRevision(State& state, const User& author,
                                             int64_t revision_id,
                                             int64_t diff_id,
                                             const RevisionUpdate& update,
                                             StoreFailure* failure) {
  std::optional<StoredRevision> current =
      LoadOne(state, author.team_id, revision_id, failure);
  if (!current.has_value()) return std::nullopt;
  // Starts from the stored texts and replaces only what the update carries. A value that is
  // present but empty does overwrite: an empty list of reviewers removes them, while no list keeps
  // them.
  RevisionText text = current->text;
  if (update.title.has_value()) text.title = *update.title;
  if (update.summary.has_value()) text.summary = *update.summary;
  if (update.test_plan.has_value()) text.test_plan = *update.test_plan;
  if (update.reviewers.has_value()) text.reviewers = *update.reviewers;
  if (update.ccs.has_value()) text.ccs = *update.ccs;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool ok = state.WithDatabase([&](Database& db) {
    return InTransaction(db, failure, [&]() {
      Statement write(db.handle(), R"sql(
          UPDATE revisions SET title = ?2, summary = ?3, test_plan = ?4,
                               reviewers = ?5, ccs = ?6, modified_at = ?7
          WHERE id = ?1 AND team_id = ?8)sql");
      write.Bind(1, revision_id).Bind(2, text.title).Bind(3, text.summary);
      write.Bind(4, text.test_plan).Bind(5, ListText(text.reviewers));
      write.Bind(6, ListText(text.ccs)).Bind(7, now).Bind(8, author.team_id);
      write.Step();
      if (DatabaseFailed(write, "update the revision", failure)) return false;
      // The comment comes last and is skipped when the diff is refused. Returning false then also
      // undoes the new texts written just above.
      return AttachDiff(db, author.team_id, revision_id, diff_id, failure) &&
             StoreComment(db, revision_id, diff_id, author, update.comment, now,
                          failure);
    });
  });
  if (!ok) return std::nullopt;
  return LoadOne(state, author.team_id, revision_id, failure);
}

// Stores the status text as given and moves modified_at with it. The team is part of the
// condition, so a number belonging to another team is left untouched.
bool SetRevisionStatus(State& state, const std::string& team_id,
                       int64_t revision_id, const std::string& status,
                       StoreFailure* failure) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return state.WithDatabase([&](Database& db) {
    return InTransaction(db, failure, [&]() {
      Statement write(db.handle(), R"sql(
          UPDATE revisions SET status = ?3, modified_at = ?4
          WHERE id = ?1 AND team_id = ?2)sql");
      write.Bind(1, revision_id).Bind(2, team_id).Bind(3, status).Bind(4, now);
      write.Step();
      return !DatabaseFailed(write, "change the revision's status", failure);
    });
  });
}

// All of the team's revisions, newest first.
std::optional<std::vector<StoredRevision>> LoadRevisions(
    State& state, const std::string& team_id, std::string* error) {
  return ReadRevisions(state, team_id, std::nullopt, error);
}

// The result is still a list here, with one entry at most; an unknown number gives an empty list
// and not an error.
std::optional<std::vector<StoredRevision>> LoadRevisions(
    State& state, const std::string& team_id, int64_t revision_id,
    std::string* error) {
  return ReadRevisions(state, team_id, revision_id, error);
}

std::optional<std::vector<User>> TeamUsers(State& state,
                                           const std::string& team_id,
                                           std::string* error) {
  return state.WithDatabase(
      [&](Database& db) -> std::optional<std::vector<User>> {
        // Users created in the same second share created_at, so rowid settles their order and
        // keeps it stable between calls.
        Statement query(db.handle(), R"sql(
        SELECT phid, user_name, real_name, email FROM users
        WHERE team_id = ?1 ORDER BY created_at, rowid)sql");
        query.Bind(1, team_id);
        std::vector<User> users;
        while (query.Step()) {
          // The values are given by position and must follow the order of User's members; the team
          // is taken from the argument, as the query does not select it.
          users.push_back(User{query.ColumnText(0), team_id,
                               query.ColumnText(1), query.ColumnText(2),
                               query.ColumnText(3)});
        }
        // Checked after the loop, because an error ends it just as the last row does and would
        // otherwise pass for a shorter list.
        if (!query.ok()) {
          *error = "cannot read users: " + query.error();
          return std::nullopt;
        }
        return users;
      });
}

}  // namespace onebox::conduit

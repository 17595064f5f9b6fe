/*
 * Keeps teams, users and API tokens in one SQLite database and tells which user a token stands
 * for. Open goes through the database, the schema migration and the checkpointer in that order,
 * and gives up if either of the first two fails. EnsureTeam finds a team's admin or creates one
 * and looks again, using two helpers that rely on its lock; UserForToken and RevokeToken take the
 * same mutex themselves. Tokens are looked up by their SHA-256 digest, together with the team.
 */
#include "onebox/state.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "onebox/checkpointer.h"
#include "onebox/database.h"
#include "onebox/encoding.h"
#include "onebox/schema.h"
#include "onebox/secure_random.h"

namespace onebox {
namespace {

constexpr char kDatabaseFile[] = "onebox.db";

// Phabricator's formats: "api-" and 28 characters for a Conduit token,
// "PHID-USER-" and 20 for a user.
constexpr char kTokenPrefix[] = "api-";
constexpr size_t kTokenRandomLength = 28;
constexpr char kUserPhidPrefix[] = "PHID-USER-";
constexpr size_t kPhidRandomLength = 20;

constexpr char kAdminUserName[] = "admin";
constexpr char kAdminRealName[] = "Onebox Admin";
constexpr char kAdminEmail[] = "admin@onebox.test";

// CRYPTO_memcmp takes the same time wherever the bytes differ, but needs buffers of equal length,
// which the size test ensures.
bool SecretsEqual(std::string_view a, std::string_view b) {
  // Token lengths are fixed by their format, so comparing them first leaks
  // nothing secret.
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

State::State(std::unique_ptr<Database> db) : db_(std::move(db)) {}

// Defined here, where Database and Statement are complete types, as unique_ptr needs them to be
// when it deletes them.
State::~State() = default;

std::unique_ptr<State> State::Open(const std::string& data_dir,
                                   std::string* error) {
  std::unique_ptr<Database> db =
      Database::Open(data_dir + "/" + kDatabaseFile, error);
  if (db == nullptr) return nullptr;
  std::string migrate_error = MigrateSchema(*db);
  if (!migrate_error.empty()) {
    *error = migrate_error;
    return nullptr;
  }
  // Fetched before the move below, which leaves db null.
  sqlite3* writer = db->handle();
  std::unique_ptr<State> state(new State(std::move(db)));
  // Without it the commits checkpoint themselves, only slower.
  std::string checkpoint_error;
  // A failed start is not reported to the caller: its message stays in a local string and the
  // state is returned all the same.
  state->checkpointer_ = Checkpointer::Start(
      writer, data_dir + "/" + kDatabaseFile, &checkpoint_error);
  return state;
}

std::optional<TeamAdmin> State::EnsureTeam(const std::string& team_id,
                                           std::string* error) {
  // Held across the search, the creation and the second search, so two threads asking for the same
  // new team cannot both create an admin.
  std::lock_guard<std::mutex> lock(mu_);
  error->clear();
  std::optional<TeamAdmin> admin = FindTeamAdmin(team_id, error);
  // No admin together with an empty error means that the team has no user with a token; only then
  // is one created. A read error must not lead to a creation.
  if (admin.has_value() || !error->empty()) return admin;
  std::string create_error = CreateTeamAdmin(team_id);
  if (!create_error.empty()) {
    *error = create_error;
    return std::nullopt;
  }
  // Reading back what was committed lets a new team and an old one be returned through the same
  // path.
  admin = FindTeamAdmin(team_id, error);
  if (!admin.has_value() && error->empty()) {
    *error = "the new team " + team_id + " has no user with a token";
  }
  return admin;
}

// Expects mu_ to be held by the caller; std::mutex is not recursive, so locking it here again
// would be an error.
std::optional<TeamAdmin> State::FindTeamAdmin(const std::string& team_id,
                                              std::string* error) {
  // The oldest user holding a token, with their oldest token; rowids grow
  // with insertion.
  Statement query(db_->handle(), R"sql(
      SELECT u.phid, u.user_name, u.real_name, u.email, t.token
      FROM users u JOIN api_tokens t ON t.user_phid = u.phid
      WHERE u.team_id = ?1
      ORDER BY u.rowid, t.rowid
      LIMIT 1)sql");
  query.Bind(1, team_id);
  if (!query.Step()) {
    // Step also returns false on failure, so ok() separates a broken query from a team without a
    // matching row, which leaves the error empty.
    if (!query.ok())
      *error = "cannot read team " + team_id + ": " + query.error();
    return std::nullopt;
  }
  TeamAdmin admin;
  admin.user.phid = query.ColumnText(0);
  admin.user.team_id = team_id;
  admin.user.user_name = query.ColumnText(1);
  admin.user.real_name = query.ColumnText(2);
  admin.user.email = query.ColumnText(3);
  admin.token = query.ColumnText(4);
  return admin;
}

// Writes the team, its first user and a token in one transaction and returns an empty string on
// success. Called with mu_ held. BEGIN IMMEDIATE takes SQLite's write lock at the start, so
// another writer is met here and not halfway through.
std::string State::CreateTeamAdmin(const std::string& team_id) {
  std::string error = db_->Exec("BEGIN IMMEDIATE;");
  if (!error.empty()) return "cannot start a transaction: " + error;
  // Failures of the statements after BEGIN leave through this helper. Without the rollback the
  // transaction would stay open on the shared connection and the next BEGIN would fail.
  auto fail = [this](const std::string& what, const Statement& stmt) {
    db_->Exec("ROLLBACK;");
    return what + ": " + stmt.error();
  };
  const int64_t now = Now();

  Statement team(
      db_->handle(),
      "INSERT OR IGNORE INTO teams (id, created_at) VALUES (?1, ?2)");
  // OR IGNORE keeps an existing team row and its created_at, so this also works for a team that
  // merely lacks a user or a token.
  team.Bind(1, team_id).Bind(2, now).Step();
  if (!team.ok()) return fail("cannot create team " + team_id, team);

  // A team that has users but no token (never written by this program, but
  // possible after hand edits) gets a token for its first user instead.
  std::string user_phid;
  {
    Statement first(db_->handle(),
                    "SELECT phid FROM users WHERE team_id = ?1 "
                    "ORDER BY rowid LIMIT 1");
    first.Bind(1, team_id);
    if (first.Step()) user_phid = first.ColumnText(0);
    if (!first.ok()) return fail("cannot read the users of " + team_id, first);
  }
  if (user_phid.empty()) {
    user_phid = kUserPhidPrefix + RandomLowerAlnum(kPhidRandomLength);
    Statement user(db_->handle(), R"sql(
        INSERT INTO users (phid, team_id, user_name, real_name, email,
                           created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql");
    user.Bind(1, user_phid)
        .Bind(2, team_id)
        .Bind(3, kAdminUserName)
        .Bind(4, kAdminRealName)
        .Bind(5, kAdminEmail)
        .Bind(6, now)
        .Step();
    if (!user.ok()) return fail("cannot create the first user", user);
  }

  const std::string token = kTokenPrefix + RandomLowerAlnum(kTokenRandomLength);
  Statement insert(db_->handle(), R"sql(
      INSERT INTO api_tokens (token_sha256, token, user_phid, created_at)
      VALUES (?1, ?2, ?3, ?4))sql");
  // The row holds both forms: UserForToken searches by the digest, while FindTeamAdmin hands out
  // the token itself.
  insert.Bind(1, Sha256Hex(token))
      .Bind(2, token)
      .Bind(3, user_phid)
      .Bind(4, now);
  insert.Step();
  if (!insert.ok()) return fail("cannot create an API token", insert);

  error = db_->Exec("COMMIT;");
  if (!error.empty()) {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open.
    db_->Exec("ROLLBACK;");
    return "cannot commit the new team: " + error;
  }
  return "";
}

// Returns nullopt alike for an unknown token, a token of another team and a failed lookup; only
// the failure is logged. The database is asked on every call, so a revoked token stops working
// with the next one.
std::optional<User> State::UserForToken(const std::string& team_id,
                                        std::string_view token) {
  const std::string digest = Sha256Hex(token);
  if (digest.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // Compiled on first use and kept for later calls. The statement carries bindings and a position,
  // so it may only be touched while mu_ is held.
  if (token_query_ == nullptr) {
    token_query_ = std::make_unique<Statement>(db_->handle(), R"sql(
        SELECT t.token, u.phid, u.user_name, u.real_name, u.email
        FROM api_tokens t JOIN users u ON u.phid = t.user_phid
        WHERE t.token_sha256 = ?1 AND u.team_id = ?2)sql");
  }
  Statement& query = *token_query_;
  query.Bind(1, digest).Bind(2, team_id);
  std::optional<User> user;
  if (query.Step()) {
    // The digest only finds the row; the stored token itself must match as well before a user is
    // returned.
    if (SecretsEqual(query.ColumnText(0), token)) {
      user = User{query.ColumnText(1), team_id, query.ColumnText(2),
                  query.ColumnText(3), query.ColumnText(4)};
    }
  } else if (!query.ok()) {
    std::fprintf(stderr, "velmora-onebox: token lookup failed: %s\n",
                 query.error().c_str());
  }
  // Reset at once: a statement left on a row would hold its read
  // transaction open. A failed one is compiled again next time.
  query.Reset();
  if (!query.ok()) token_query_.reset();
  return user;
}

// True means that the delete ran, not that a token was removed: an unknown token, or one of
// another team's user, matches no row and still gives true. The error is written only when false
// is returned.
bool State::RevokeToken(const std::string& team_id, std::string_view token,
                        std::string* error) {
  const std::string digest = Sha256Hex(token);
  if (digest.empty()) {
    *error = "cannot hash the token";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  Statement remove(db_->handle(), R"sql(
      DELETE FROM api_tokens WHERE token_sha256 = ?1 AND user_phid IN
        (SELECT phid FROM users WHERE team_id = ?2))sql");
  remove.Bind(1, digest).Bind(2, team_id).Step();
  if (!remove.ok()) {
    *error = remove.error();
    return false;
  }
  return true;
}

}  // namespace onebox

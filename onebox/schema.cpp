#include "onebox/schema.h"

#include <string>

#include "onebox/database.h"

namespace onebox {
namespace {

// Append-only: a released step is never edited, because databases created by
// it exist. A later layout change is a new step at the end.
constexpr const char* kSteps[] = {
    // 1: teams, their users and the users' Conduit API tokens. The token is
    // kept in clear so that later starts can print it again; it is found by
    // its SHA-256 so the lookup does not compare secrets in SQL.
    R"sql(
    CREATE TABLE teams (
      id TEXT PRIMARY KEY,
      created_at INTEGER NOT NULL
    );
    CREATE TABLE users (
      phid TEXT PRIMARY KEY,
      team_id TEXT NOT NULL REFERENCES teams(id),
      user_name TEXT NOT NULL,
      real_name TEXT NOT NULL,
      email TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      UNIQUE (team_id, user_name)
    );
    CREATE TABLE api_tokens (
      token_sha256 TEXT PRIMARY KEY,
      token TEXT NOT NULL,
      user_phid TEXT NOT NULL REFERENCES users(phid),
      created_at INTEGER NOT NULL
    );
    CREATE INDEX api_tokens_by_user ON api_tokens(user_phid);
    )sql",
    // 2: the teams' cloud credentials and Kubernetes clusters. A
    // credential's data is a JSON object of strings; a cluster's bearer
    // token is what its kubeconfig user presents.
    R"sql(
    CREATE TABLE cloud_credentials (
      phid TEXT PRIMARY KEY,
      team_id TEXT NOT NULL REFERENCES teams(id),
      name TEXT NOT NULL,
      provider TEXT NOT NULL,
      data TEXT NOT NULL,
      modified_at INTEGER NOT NULL,
      UNIQUE (team_id, name)
    );
    CREATE TABLE clusters (
      phid TEXT PRIMARY KEY,
      team_id TEXT NOT NULL REFERENCES teams(id),
      name TEXT NOT NULL COLLATE NOCASE,
      provider TEXT NOT NULL,
      zone TEXT NOT NULL,
      version TEXT NOT NULL,
      kubelet_version TEXT NOT NULL,
      node_count INTEGER NOT NULL,
      do_not_delete INTEGER NOT NULL,
      created_by TEXT NOT NULL,
      bearer_token TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      UNIQUE (team_id, name)
    );
    )sql",
};

constexpr int kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

// The statement is finished before returning: an open read would block the
// write transactions that follow.
bool ReadUserVersion(Database& db, int64_t* version, std::string* error) {
  Statement query(db.handle(), "PRAGMA user_version;");
  if (!query.Step()) {
    *error = "cannot read the schema version: " + query.error();
    return false;
  }
  *version = query.ColumnInt(0);
  return true;
}

}  // namespace

std::string MigrateSchema(Database& db) {
  int64_t current = 0;
  std::string read_error;
  if (!ReadUserVersion(db, &current, &read_error)) return read_error;
  if (current > kStepCount) {
    return "the database has schema version " + std::to_string(current) +
           ", newer than this program's " + std::to_string(kStepCount);
  }
  for (int64_t step = current; step < kStepCount; ++step) {
    // PRAGMA takes no bound parameters; the value is our own integer.
    std::string sql = std::string("BEGIN IMMEDIATE;") + kSteps[step] +
                      "PRAGMA user_version = " + std::to_string(step + 1) +
                      ";COMMIT;";
    std::string error = db.Exec(sql);
    if (!error.empty()) {
      db.Exec("ROLLBACK;");
      return "schema step " + std::to_string(step + 1) + " failed: " + error;
    }
  }
  return "";
}

}  // namespace onebox

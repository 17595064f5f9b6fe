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
    // 3: code review over Conduit. Files keep their bytes as a BLOB and are
    // found again by hash and size. A diff's changes are kept one row each,
    // in the order sent, as the JSON record answered back; properties and
    // build messages keep the JSON text they came with.
    R"sql(
    CREATE TABLE files (
      phid TEXT PRIMARY KEY,
      team_id TEXT NOT NULL REFERENCES teams(id),
      name TEXT NOT NULL,
      size INTEGER NOT NULL,
      sha1 TEXT NOT NULL,
      content BLOB NOT NULL,
      author_phid TEXT NOT NULL REFERENCES users(phid),
      created_at INTEGER NOT NULL
    );
    CREATE INDEX files_by_content ON files(team_id, sha1, size);
    CREATE TABLE repositories (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      phid TEXT NOT NULL UNIQUE,
      team_id TEXT NOT NULL REFERENCES teams(id),
      name TEXT NOT NULL,
      callsign TEXT,
      remote_uri TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      UNIQUE (team_id, name)
    );
    CREATE TABLE diffs (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      phid TEXT NOT NULL UNIQUE,
      team_id TEXT NOT NULL REFERENCES teams(id),
      author_phid TEXT NOT NULL REFERENCES users(phid),
      revision_id INTEGER,
      repository_phid TEXT,
      source_machine TEXT,
      source_path TEXT,
      branch TEXT,
      bookmark TEXT,
      source_control_system TEXT,
      source_control_path TEXT,
      source_control_base_revision TEXT,
      creation_method TEXT,
      lint_status TEXT,
      unit_status TEXT,
      created_at INTEGER NOT NULL,
      modified_at INTEGER NOT NULL
    );
    CREATE INDEX diffs_by_revision ON diffs(team_id, revision_id);
    CREATE TABLE diff_changes (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      diff_id INTEGER NOT NULL REFERENCES diffs(id),
      record TEXT NOT NULL
    );
    CREATE INDEX diff_changes_by_diff ON diff_changes(diff_id);
    CREATE TABLE diff_properties (
      diff_id INTEGER NOT NULL REFERENCES diffs(id),
      name TEXT NOT NULL,
      data TEXT NOT NULL,
      PRIMARY KEY (diff_id, name)
    );
    CREATE TABLE build_targets (
      phid TEXT PRIMARY KEY,
      team_id TEXT NOT NULL REFERENCES teams(id),
      object_phid TEXT NOT NULL,
      target_key TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      UNIQUE (team_id, object_phid, target_key)
    );
    CREATE TABLE build_messages (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      target_phid TEXT NOT NULL REFERENCES build_targets(phid),
      type TEXT NOT NULL,
      lint TEXT,
      unit TEXT,
      author_phid TEXT NOT NULL REFERENCES users(phid),
      created_at INTEGER NOT NULL
    );
    )sql",
    // 4: registered CI hosts. Each has a code-review user of its own (a
    // row in users with its tokens in api_tokens, so Conduit accepts them);
    // a team's CI hosts share one SSH key to authorise.
    R"sql(
    CREATE TABLE ci_agents (
      team_id TEXT NOT NULL REFERENCES teams(id),
      name TEXT NOT NULL,
      role TEXT NOT NULL,
      external_ip TEXT NOT NULL,
      internal_ip TEXT NOT NULL,
      ssh_user TEXT NOT NULL,
      ssh_port INTEGER NOT NULL,
      jenkins_jnlp_port INTEGER NOT NULL,
      git_ssh_public_key TEXT NOT NULL,
      jenkins_url TEXT NOT NULL,
      ca_cert TEXT NOT NULL,
      user_phid TEXT NOT NULL REFERENCES users(phid),
      created_at INTEGER NOT NULL,
      PRIMARY KEY (team_id, name)
    );
    CREATE TABLE ci_team_keys (
      team_id TEXT PRIMARY KEY REFERENCES teams(id),
      ssh_public_key TEXT NOT NULL
    );
    )sql",
    // 5: Differential revisions. Reviewers and subscribers are JSON lists of
    // user PHIDs; a revision's hashes are the commit and tree hashes of its
    // latest diff's "local:commits", by which clients find the revision of
    // a branch; update comments are kept one row each.
    R"sql(
    CREATE TABLE revisions (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      phid TEXT NOT NULL UNIQUE,
      team_id TEXT NOT NULL REFERENCES teams(id),
      author_phid TEXT NOT NULL REFERENCES users(phid),
      title TEXT NOT NULL,
      summary TEXT NOT NULL,
      test_plan TEXT NOT NULL,
      reviewers TEXT NOT NULL,
      ccs TEXT NOT NULL,
      status TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      modified_at INTEGER NOT NULL
    );
    CREATE TABLE revision_hashes (
      revision_id INTEGER NOT NULL REFERENCES revisions(id),
      kind TEXT NOT NULL,
      hash TEXT NOT NULL
    );
    CREATE INDEX revision_hashes_by_hash ON revision_hashes(kind, hash);
    CREATE INDEX revision_hashes_by_revision ON revision_hashes(revision_id);
    CREATE TABLE revision_comments (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      revision_id INTEGER NOT NULL REFERENCES revisions(id),
      diff_id INTEGER NOT NULL REFERENCES diffs(id),
      author_phid TEXT NOT NULL REFERENCES users(phid),
      message TEXT NOT NULL,
      created_at INTEGER NOT NULL
    );
    )sql",
    // 6: Harbormaster buildables, one per diff that has a build status. The
    // container (the diff's revision) is found through the diff when read.
    R"sql(
    CREATE TABLE buildables (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      phid TEXT NOT NULL UNIQUE,
      team_id TEXT NOT NULL REFERENCES teams(id),
      object_phid TEXT NOT NULL REFERENCES diffs(phid),
      status TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      modified_at INTEGER NOT NULL,
      UNIQUE (team_id, object_phid)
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

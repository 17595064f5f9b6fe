#include "onebox/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/fake_seams.h"

namespace onebox {
namespace {

// Runs the one statement `sql` on a connection of its own, as another
// process would; the first column of its rows, joined by commas.
std::string Query(const std::string& path, const std::string& sql,
                  int flags = SQLITE_OPEN_READONLY) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    if (!out.empty()) out += ",";
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(Database, OpensFileOfEarlierVersionsAndSharesCommitsWithOtherReaders) {
  quorin::testing::TempDir dir;
  const std::string path = dir.path() + "/onebox.db";
  // Written as earlier versions left it: a rollback journal.
  const int write = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  ASSERT_EQ(Query(path, "PRAGMA journal_mode = DELETE", write), "delete");
  for (const char* sql :
       {"CREATE TABLE t (v TEXT)", "INSERT INTO t VALUES ('old')",
        "INSERT INTO t VALUES ('old2')"}) {
    ASSERT_EQ(Query(path, sql, write), "") << sql;
  }
  std::string error;
  std::unique_ptr<Database> db = Database::Open(path, &error);
  ASSERT_TRUE(db) << error;
  {
    Statement rows(db->handle(), "SELECT group_concat(v) FROM t");
    ASSERT_TRUE(rows.Step()) << rows.error();
    EXPECT_EQ(rows.ColumnText(0), "old,old2");
  }
  ASSERT_EQ(db->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('new'); COMMIT;"),
            "");
  // A reader elsewhere sees the commit while the onebox keeps the file open,
  // and read-only (as the end-to-end tests open it).
  EXPECT_EQ(Query("file:" + path + "?mode=ro", "SELECT v FROM t ORDER BY rowid",
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI),
            "old,old2,new");
  // Foreign keys stay enforced.
  ASSERT_EQ(db->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY); "
                     "CREATE TABLE c (p INTEGER REFERENCES p(id));"),
            "");
  EXPECT_NE(db->Exec("INSERT INTO c VALUES (7);"), "");
  db.reset();
  // Closed, it still opens read-only.
  EXPECT_EQ(Query("file:" + path + "?mode=ro", "SELECT count(*) FROM t",
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI),
            "3");
  // Once closed, the file alone holds everything: a copy of it (as a backup
  // or a test takes) lacks nothing.
  const std::string copy = dir.path() + "/copy.db";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(Query(copy, "SELECT v FROM t ORDER BY rowid"), "old,old2,new");
}

TEST(Database, NewFileIsOwnerOnlyWhileOpenAlongWithItsLog) {
  quorin::testing::TempDir dir;
  const std::string path = dir.path() + "/onebox.db";
  std::string error;
  std::unique_ptr<Database> db = Database::Open(path, &error);
  ASSERT_TRUE(db) << error;
  ASSERT_EQ(db->Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');"),
            "");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    struct stat st;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
  }
}

}  // namespace
}  // namespace onebox

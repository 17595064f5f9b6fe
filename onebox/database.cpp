#include "onebox/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace onebox {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()),
                                &stmt_, nullptr);
  if (code != SQLITE_OK) Fail(code);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, std::string_view text) {
  if (!ok()) return *this;
  int code = sqlite3_bind_text(stmt_, index, text.data(),
                               static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) Fail(code);
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  if (!ok()) return *this;
  int code = sqlite3_bind_int64(stmt_, index, value);
  if (code != SQLITE_OK) Fail(code);
  return *this;
}

bool Statement::Step() {
  if (!ok()) return false;
  int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code != SQLITE_DONE) Fail(code);
  return false;
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::ColumnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

void Statement::Fail(int code) {
  error_ = std::string(sqlite3_errstr(code)) + ": " + sqlite3_errmsg(db_);
}

std::unique_ptr<Database> Database::Open(const std::string& path,
                                         std::string* error) {
  // Creating the file ourselves fixes its mode before SQLite writes a token
  // into it; SQLite would create it with the umask's mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  close(fd);
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    *error = "cannot open " + path + ": " +
             (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Database> database(new Database(db));
  // A second onebox on the same folder waits for the lock instead of failing
  // at once.
  sqlite3_busy_timeout(db, 5000);
  // A write-ahead log: a commit appends to one file instead of creating,
  // syncing and deleting a rollback journal, which made each of a review's
  // hundreds of small writes (file uploads) cost milliseconds. Readers in
  // other processes (tests reading the file) still see every commit, and a
  // database written in the old mode converts on its first open.
  std::string pragma_error = database->Exec(
      "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
      "PRAGMA synchronous = NORMAL;");
  if (!pragma_error.empty()) {
    *error = pragma_error;
    return nullptr;
  }
  return database;
}

Database::~Database() { sqlite3_close(db_); }

std::string Database::Exec(const std::string& sql) {
  char* message = nullptr;
  int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return "";
  std::string error = message != nullptr ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  return error;
}

}  // namespace onebox

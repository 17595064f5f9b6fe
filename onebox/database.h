#ifndef ONEBOX_DATABASE_H_
#define ONEBOX_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace onebox {

// One prepared SQLite statement. Values only ever reach SQL through Bind, so
// no caller text is spliced into a query. The first failure is kept in
// error(); later calls then do nothing.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t value);

  // True while a result row is available; false when the statement is done
  // or failed (see error()).
  bool Step();

  // Makes the statement ready to run again with new values, as preparing
  // it anew would (unbound parameters are NULL), without compiling it again.
  // A failure stays.
  void Reset();

  std::string ColumnText(int column) const;
  int64_t ColumnInt(int column) const;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void Fail(int code);

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// An open SQLite database file, closed on destruction. Not synchronised:
// callers serialise access.
class Database {
 public:
  // Opens or creates `path`; a new file is created owner-only (0600) because
  // it holds API tokens.
  static std::unique_ptr<Database> Open(const std::string& path,
                                        std::string* error);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs SQL without parameters (schema changes, transactions). Returns an
  // error text, empty on success.
  std::string Exec(const std::string& sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  sqlite3* db_;
};

}  // namespace onebox

#endif  // ONEBOX_DATABASE_H_

#ifndef ONEBOX_CHECKPOINTER_H_
#define ONEBOX_CHECKPOINTER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace onebox {

class Database;

// Copies a database's write-ahead log back into its file on a thread and a
// connection of its own, once the log holds kPages pages. SQLite does that
// itself in the commit that crosses the mark, which made the request that
// stored a diff of megabytes wait for the copy and its disk syncs (tens of
// milliseconds). The checkpoints are PASSIVE: they never block the writer
// and leave alone what a reader still needs; what they cannot copy yet goes
// with a later one.
class Checkpointer {
 public:
  // SQLite's own default mark, in pages.
  static constexpr int kPages = 1000;

  // Takes over the checkpoints of `writer`, the connection to `path` that
  // commits. Nothing, with `error` set, when a second connection cannot be
  // opened; `writer` then keeps checkpointing itself.
  static std::unique_ptr<Checkpointer> Start(sqlite3* writer,
                                             const std::string& path,
                                             std::string* error);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Gives the checkpoints back to the writer, after the one running ends.
  ~Checkpointer();

  // Returns once every checkpoint asked for so far has run.
  void WaitIdle();

 private:
  Checkpointer(sqlite3* writer, std::unique_ptr<Database> own);
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void Run();

  sqlite3* writer_;
  std::unique_ptr<Database> own_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool wanted_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace onebox

#endif  // ONEBOX_CHECKPOINTER_H_

/*
 * Moves write-ahead log checkpoints off the committing thread. The commit hook only sets a flag
 * under the mutex and signals; the thread in Run takes the flag, checkpoints on its own connection
 * and signals again for WaitIdle. The writer connection must outlive the object, whose destructor
 * still uses it.
 */
#include "onebox/checkpointer.h"

#include <sqlite3.h>

#include <utility>

#include "onebox/database.h"

namespace onebox {

std::unique_ptr<Checkpointer> Checkpointer::Start(sqlite3* writer,
                                                  const std::string& path,
                                                  std::string* error) {
  std::unique_ptr<Database> own = Database::Open(path, error);
  if (own == nullptr) return nullptr;
  std::unique_ptr<Checkpointer> checkpointer(
      new Checkpointer(writer, std::move(own)));
  // Replaces the writer's own checkpoints (the hook is where SQLite keeps
  // them).
  sqlite3_wal_hook(writer, &Checkpointer::OnCommit, checkpointer.get());
  return checkpointer;
}

// thread_ is declared last, so the mutex and flags exist before Run uses them.
Checkpointer::Checkpointer(sqlite3* writer, std::unique_ptr<Database> own)
    : writer_(writer), own_(std::move(own)), thread_([this] { Run(); }) {}

Checkpointer::~Checkpointer() {
  // Replaces the hook first, so no later commit reaches an object that is going away.
  sqlite3_wal_autocheckpoint(writer_, kPages);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Called by the writer after each commit, with the pages the log holds.
int Checkpointer::OnCommit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kPages) return SQLITE_OK;
  auto* checkpointer = static_cast<Checkpointer*>(self);
  {
    std::lock_guard<std::mutex> lock(checkpointer->mu_);
    checkpointer->wanted_ = true;
  }
  checkpointer->changed_.notify_all();
  return SQLITE_OK;
}

void Checkpointer::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return !wanted_ && !running_; });
}

void Checkpointer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    // Cleared before the copy, so a commit during it asks for another round. running_ is set under
    // the same lock, so WaitIdle sees no idle gap.
    wanted_ = false;
    running_ = true;
    // The hook takes mu_ too; holding it here would make commits wait for the copy.
    lock.unlock();
    sqlite3_wal_checkpoint_v2(own_->handle(), nullptr,
                              SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace onebox

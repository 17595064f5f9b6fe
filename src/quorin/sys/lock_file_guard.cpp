/*
 * Ties lock files to the signal handlers: each guard made by Guard holds a RemovedOnSignal, so the
 * path stays registered exactly as long as the guard lives.
 */
#include "quorin/sys/lock_file_guard.h"

#include <memory>
#include <string>

#include "quorin/sys/interrupts.h"
#include "quorin/util/files.h"

namespace quorin::sys {
namespace {

class RemovedLockFile final : public util::LockFileGuard {
 public:
  explicit RemovedLockFile(const std::string& path) : removed_(path) {}

 private:
  RemovedOnSignal removed_;
};

std::unique_ptr<util::LockFileGuard> Guard(const std::string& lock_path) {
  return std::make_unique<RemovedLockFile>(lock_path);
}

}  // namespace

void RemoveLockFilesOnSignal() { util::SetLockFileGuard(&Guard); }

}  // namespace quorin::sys

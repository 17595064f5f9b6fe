#pragma once

// The program's reads and writes of whole files. Files in the user's home
// that the program changes (login store, kubeconfig, tool settings) go
// through OpenForUpdate and WriteFileAtomic: an exclusive advisory lock on a
// sibling "<file>.lock" from the read to the rename, so parallel runs never
// lose each other's changes, and symbolic links followed, so a file kept
// elsewhere (dotfiles in a repository) is changed where it lives.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "quorin/util/error.h"

namespace quorin::util {

// Writes `data` to `path` so that readers see either the old file or the new
// one, never a mix: a temporary sibling "<path>.tmp-XXXXXX" with `mode`,
// flushed to disk, then renamed over `path`. A `path` that is a symbolic
// link is written at the file it points to, which is created when missing;
// the link stays. Missing parent folders are created owner-only.
Error WriteFileAtomic(const std::string& path, const std::string& data,
                      mode_t mode);

// The whole content of `path`. A directory or anything else that is not a
// regular file's content is an error naming the path.
Result<std::string> ReadFile(const std::string& path);

// The file `path` designates once every symbolic link on its last component
// is followed; it need not exist. A loop of links is an error.
Result<std::string> FollowLinks(const std::string& path);

// An exclusive advisory lock (flock) on "<file>.lock", held while the object
// lives. The program's lock files carry a marker and are removed on
// release (a killed run's too, by the next run): kubectl keeps off a
// kubeconfig while "<file>.lock" exists, so it stays off while we hold the
// lock and is not shut out afterwards. A lock file without the marker is
// kubectl's, held by its existence alone: we wait for it to go.
// Lives as long as a lock file of ours is held. The program's entry sets
// what makes one (SetLockFileGuard): a guard that removes the lock file when
// a signal ends the process, so that an interrupted run does not leave
// kubectl locked out. util cannot reach the signal handling itself.
class LockFileGuard {
 public:
  virtual ~LockFileGuard() = default;
};
using LockFileGuardMaker =
    std::unique_ptr<LockFileGuard> (*)(const std::string& lock_path);
void SetLockFileGuard(LockFileGuardMaker maker);

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::string& lock_path() const { return lock_path_; }
  // True when the lock file was one a killed run of ours left behind, which
  // this run took over (and removes on release).
  bool took_over() const { return took_over_; }

 private:
  friend Result<FileLock> LockFile(const std::string&,
                                   std::chrono::milliseconds);
  void Release();
  int fd_ = -1;
  std::string lock_path_;
  bool took_over_ = false;
  std::unique_ptr<LockFileGuard> guard_;
};

// Locks `file` (no links followed here). Waits at most `wait`; then fails
// with a message naming the lock file.
Result<FileLock> LockFile(const std::string& file,
                          std::chrono::milliseconds wait);

// A file read for a change, its lock held until the object goes.
struct FileForUpdate {
  std::string path;  // where the bytes live: the link's target for a link
  bool exists = false;
  std::string text;  // empty when the file does not exist
  FileLock lock;
};

// Follows `path`'s links, locks the file, removes temporary siblings that
// a killed run left (they hold full copies of the file), and reads it. A
// missing file is not an error; one that cannot be read is.
Result<FileForUpdate> OpenForUpdate(const std::string& path,
                                    std::chrono::milliseconds wait);

// Creates `dir` and its missing parents with `mode`.
Error MakeDirs(const std::string& dir, mode_t mode);

std::string DirName(const std::string& path);

}  // namespace quorin::util

#include "quorin/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace quorin::util {
namespace {

constexpr const char kTempInfix[] = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;  // mkstemp's XXXXXX
constexpr int kMostLinks = 40;                // as the kernel's own bound

Error ErrnoError(const std::string& what, const std::string& path) {
  return MakeError(what + " " + path + ": " + std::strerror(errno));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) {
    return false;
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The content of every lock file this program makes. A lock file that holds
// it is ours to remove on release, even one a killed run left; any other
// (kubectl's own is empty) is left where it is.
constexpr const char kLockMarker[] = "quorin lock\n";

bool IsMarked(int fd) {
  char buf[sizeof kLockMarker] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n == static_cast<ssize_t>(sizeof kLockMarker - 1) &&
         std::memcmp(buf, kLockMarker, sizeof kLockMarker - 1) == 0;
}

LockFileGuardMaker g_guard_maker = nullptr;

// Blocks the signals that end a run while a lock file's name and its
// guard change together, so a signal never finds one without the other: a
// registered name already gone, or our file with no registration.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&held, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Creates `lock_path` already holding the marker and already locked, so
// that no other run ever sees it empty, and a marked lock file that can be
// locked was left by a run that died: written under a unique name
// "<lock>-XXXXXX", locked, then linked. Returns its descriptor, -1 when
// another run made the file first.
Result<int> CreateMarkedLockFile(const std::string& lock_path) {
  std::string tmpl = lock_path + "-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create", tmpl);
  const std::string tmp(name.data());
  const ssize_t len = static_cast<ssize_t>(sizeof kLockMarker - 1);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::write(fd, kLockMarker, sizeof kLockMarker - 1) != len) {
    Error err = ErrnoError("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  const int rc = ::link(tmp.c_str(), lock_path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return fd;
  ::close(fd);
  // EEXIST: another run was first; ENOENT: a run cleaning stale files took
  // our unique one away. Either way, start over.
  if (link_errno == EEXIST || link_errno == ENOENT) return -1;
  errno = link_errno;
  return ErrnoError("create lock file", lock_path);
}

bool IsStaleSibling(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + kTempSuffixLength &&
         name.compare(0, prefix.size(), prefix) == 0;
}

// Temporary siblings "<file>.tmp-XXXXXX" (and "<file>.lock-XXXXXX") are only
// written under the file's lock or while taking it, so with the lock held
// every one of them was left by a killed run.
void RemoveStaleTemporaries(const std::string& file) {
  const std::string data_prefix = BaseName(file) + kTempInfix;
  const std::string lock_prefix = BaseName(file) + ".lock-";
  const std::string dir = DirName(file);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (IsStaleSibling(name, data_prefix) ||
        IsStaleSibling(name, lock_prefix)) {
      stale.push_back(dir + "/" + name);
    }
  }
  ::closedir(listing);
  for (const std::string& path : stale) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return nullptr;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    errno = ENOTDIR;
    return ErrnoError("mkdir", dir);
  }
  if (Error err = MakeDirs(DirName(dir), mode)) return err;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir", dir);
  }
  return nullptr;
}

Result<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // a dangling link's target
      return ErrnoError("stat", current);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return ErrnoError("readlink", current);
    if (static_cast<size_t>(n) >= buf.size()) {
      return MakeError("readlink " + current + ": link changed while read");
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    current = target.front() == '/' ? target : DirName(current) + "/" + target;
  }
  errno = ELOOP;
  return ErrnoError("follow", path);
}

Error WriteFileAtomic(const std::string& path, const std::string& data,
                      mode_t mode) {
  Result<std::string> target = FollowLinks(path);
  if (!target.ok()) return target.error();
  const std::string& file = target.value();
  if (Error err = MakeDirs(DirName(file), 0700)) return err;
  std::string tmpl = file + kTempInfix + std::string(kTempSuffixLength, 'X');
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return ErrnoError("create", tmpl);
  const std::string tmp(name.data());
  auto fail = [&](const std::string& what) {
    Error err = ErrnoError(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error err = ErrnoError("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    Error err = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return nullptr;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = ErrnoError("stat", path);
    ::close(fd);
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return ErrnoError("read", path);
  }
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("read", path);
      ::close(fd);
      return err;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void SetLockFileGuard(LockFileGuardMaker maker) { g_guard_maker = maker; }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_),
      lock_path_(std::move(other.lock_path_)),
      took_over_(other.took_over_),
      guard_(std::move(other.guard_)) {
  other.fd_ = -1;
  other.lock_path_.clear();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    lock_path_ = std::move(other.lock_path_);
    took_over_ = other.took_over_;
    guard_ = std::move(other.guard_);
    other.fd_ = -1;
    other.lock_path_.clear();
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ < 0) return;
  SignalsHeld held;
  // Removed while still locked: a waiter that then gets the lock sees the
  // name gone and starts over on a fresh file.
  if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
  guard_.reset();
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> LockFile(const std::string& file,
                          std::chrono::milliseconds wait) {
  const std::string lock_path = file + ".lock";
  if (Error err = MakeDirs(DirName(file), 0700)) return err;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // From the file's creation (or take-over) to its guard's registration.
    SignalsHeld held;
    bool made_here = false;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      Result<int> made = CreateMarkedLockFile(lock_path);
      if (!made.ok()) return made.error();
      if (made.value() < 0) continue;  // another run made one first
      fd = made.value();
      made_here = true;
    }
    if (fd < 0) return ErrnoError("open lock file", lock_path);
    bool foreign = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!SameFile(fd, lock_path)) {
        ::close(fd);  // its holder removed it on release: take the new one
        continue;
      }
      if (IsMarked(fd)) {
        FileLock lock;
        lock.fd_ = fd;
        lock.lock_path_ = lock_path;
        // Ours are created locked and removed before they are unlocked: an
        // existing one nobody holds was left by a run that was killed.
        lock.took_over_ = !made_here;
        if (g_guard_maker != nullptr) lock.guard_ = g_guard_maker(lock_path);
        return lock;
      }
      // Not one of ours: kubectl holds its lock by the file's existence
      // alone, so wait for it to go.
      foreign = true;
      errno = EWOULDBLOCK;
    }
    const int lock_errno = errno;
    ::close(fd);
    if (lock_errno != EWOULDBLOCK && lock_errno != EINTR) {
      errno = lock_errno;
      return ErrnoError("lock", lock_path);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string waited =
          " (waited " + std::to_string(wait.count()) + " ms)";
      if (foreign) {
        return MakeError(file + " is locked by another program: " + lock_path +
                         " exists" + waited +
                         "; remove it if no kubectl is running");
      }
      return MakeError(file + " is being changed by another program: gave " +
                       "up waiting for its lock " + lock_path + waited);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<FileForUpdate> OpenForUpdate(const std::string& path,
                                    std::chrono::milliseconds wait) {
  Result<std::string> target = FollowLinks(path);
  if (!target.ok()) return target.error();
  FileForUpdate file;
  file.path = std::move(target).value();
  Result<FileLock> lock = LockFile(file.path, wait);
  if (!lock.ok()) return lock.error();
  file.lock = std::move(lock).value();
  RemoveStaleTemporaries(file.path);
  struct stat st;
  if (::stat(file.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return file;
    return ErrnoError("stat", file.path);
  }
  Result<std::string> text = ReadFile(file.path);
  if (!text.ok()) return text.error();
  file.exists = true;
  file.text = std::move(text).value();
  return file;
}

}  // namespace quorin::util

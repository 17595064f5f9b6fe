#include "quorin/sys/user_home.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "quorin/util/strings.h"

namespace quorin::sys {
namespace {

std::string Errno() { return std::strerror(errno); }

// "a/b/c" → {"a", "b", "c"}; empty, ".", ".." or absolute parts refused.
bool Components(const std::string& relative, std::vector<std::string>* out) {
  if (relative.empty() || relative.front() == '/') return false;
  for (const std::string& part : util::Split(relative, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    out->push_back(part);
  }
  return true;
}

// Opens the folder `name` below `dir` without following a link.
int OpenDirAt(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string LinkRefusal(const std::string& path) {
  return path +
         " is a symbolic link or not a folder; it was left alone. Remove it "
         "and run again";
}

}  // namespace

UserHome::UserHome(UserHome&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      uid_(other.uid_),
      gid_(other.gid_) {
  other.fd_ = -1;
}

UserHome& UserHome::operator=(UserHome&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    uid_ = other.uid_;
    gid_ = other.gid_;
    other.fd_ = -1;
  }
  return *this;
}

UserHome::~UserHome() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UserHome> UserHome::Open(const std::string& path, uid_t uid, gid_t gid) {
  UserHome home;
  home.fd_ =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home.fd_ < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return MakeError(LinkRefusal(path));
    return MakeError("open " + path + ": " + Errno());
  }
  home.path_ = path;
  home.uid_ = uid;
  home.gid_ = gid;
  return home;
}

Error UserHome::MakeDirs(const std::string& relative, mode_t mode) {
  std::vector<std::string> parts;
  if (!Components(relative, &parts)) {
    return MakeError("\"" + relative + "\" is not a folder below " + path_);
  }
  int dir = fd_;
  std::string shown = path_;
  Error err;
  for (const std::string& part : parts) {
    shown += "/" + part;
    if (::mkdirat(dir, part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = MakeError("mkdir " + shown + ": " + Errno());
      break;
    }
    const int next = OpenDirAt(dir, part);
    if (next < 0) {
      err = MakeError(errno == ELOOP || errno == ENOTDIR
                          ? LinkRefusal(shown)
                          : "open " + shown + ": " + Errno());
      break;
    }
    if (dir != fd_) ::close(dir);
    dir = next;
    if (::fchown(dir, uid_, gid_) != 0 || ::fchmod(dir, mode) != 0) {
      err = MakeError("set the owner and mode of " + shown + ": " + Errno());
      break;
    }
  }
  if (dir != fd_) ::close(dir);
  return err;
}

int UserHome::OpenParent(const std::string& relative, std::string* leaf,
                         Error* error) const {
  std::vector<std::string> parts;
  if (!Components(relative, &parts)) {
    *error = MakeError("\"" + relative + "\" is not a file below " + path_);
    return -1;
  }
  *leaf = parts.back();
  parts.pop_back();
  int dir = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) {
    *error = MakeError("open " + path_ + ": " + Errno());
    return -1;
  }
  std::string shown = path_;
  for (const std::string& part : parts) {
    shown += "/" + part;
    const int next = OpenDirAt(dir, part);
    ::close(dir);
    if (next < 0) {
      *error = MakeError(errno == ELOOP || errno == ENOTDIR
                             ? LinkRefusal(shown)
                             : "open " + shown + ": " + Errno());
      return -1;
    }
    dir = next;
  }
  return dir;
}

Error UserHome::WriteFile(const std::string& relative, const std::string& data,
                          mode_t mode) {
  std::string leaf;
  Error err;
  const int dir = OpenParent(relative, &leaf, &err);
  if (dir < 0) return err;
  const std::string shown = path_ + "/" + relative;
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode)) {
    ::close(dir);
    return MakeError(shown +
                     " is a symbolic link or not a regular file; it was left "
                     "alone. Remove it and run again");
  }
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    ::close(dir);
    return MakeError("the secure random source failed");
  }
  std::string temp = "." + leaf + ".tmp-";
  for (unsigned char b : random) temp += "0123456789abcdef"[b & 15];
  // Created fresh: nothing the user planted is opened.
  const int fd =
      ::openat(dir, temp.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = MakeError("create a file beside " + shown + ": " + Errno());
    ::close(dir);
    return err;
  }
  bool ok = ::fchown(fd, uid_, gid_) == 0 && ::fchmod(fd, mode) == 0;
  if (!ok)
    err = MakeError("set the owner and mode of " + shown + ": " + Errno());
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ok = false;
      err = MakeError("write " + shown + ": " + Errno());
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = MakeError("write " + shown + ": " + Errno());
  }
  ::close(fd);
  if (ok && ::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) {
    ok = false;
    err = MakeError("rename into " + shown + ": " + Errno());
  }
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  ::close(dir);
  return err;
}

Result<std::string> UserHome::ReadFile(const std::string& relative) const {
  std::string leaf;
  Error err;
  const int dir = OpenParent(relative, &leaf, &err);
  if (dir < 0) return err;
  const std::string shown = path_ + "/" + relative;
  const int fd = ::openat(dir, leaf.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) {
    return MakeError(errno == ELOOP ? shown + " is a symbolic link"
                                    : "open " + shown + ": " + Errno());
  }
  struct stat st {};
  // A hard link the user made to a file of someone else's is not ours.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return MakeError(shown + " is not a regular file of its own");
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = MakeError("read " + shown + ": " + Errno());
      break;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (err) return err;
  return out;
}

bool UserHome::HasFile(const std::string& relative) const {
  std::string leaf;
  Error err;
  const int dir = OpenParent(relative, &leaf, &err);
  if (dir < 0) return false;
  struct stat st {};
  const bool found =
      ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode);
  ::close(dir);
  return found;
}

}  // namespace quorin::sys

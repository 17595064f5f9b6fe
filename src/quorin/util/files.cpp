#include "quorin/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorin::util {
namespace {

Error ErrnoError(const std::string& what, const std::string& path) {
  return MakeError(what + " " + path + ": " + std::strerror(errno));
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

Error WriteFileAtomic(const std::string& path, const std::string& data,
                      mode_t mode) {
  const std::string dir = DirName(path);
  if (Error err = MakeDirs(dir, 0700)) return err;
  std::string tmpl = path + ".tmp-XXXXXX";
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return nullptr;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open", path);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return ErrnoError("read", path);
  return buf.str();
}

}  // namespace quorin::util

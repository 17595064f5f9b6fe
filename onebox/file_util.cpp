/*
 * Creates folder chains, replaces files in one step and reads files whole. Replacing runs in a
 * fixed order: temporary file, permissions, data, flush, close, rename. A failure on the way
 * removes the temporary file and leaves the target as it was.
 */
#include "onebox/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace onebox {
namespace {

// Reads errno, so it has to run before any call that may overwrite it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return "empty folder name";
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading '/': "/a/b" yields "/a", then "/a/b".
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return ErrnoText("cannot create", prefix);
    }
  }
  struct stat st;
  // mkdir reports EEXIST for a plain file too, so only this check proves that `dir` is a folder.
  if (stat(dir.c_str(), &st) != 0) return ErrnoText("cannot examine", dir);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  return "";
}

std::string WriteFileAtomic(const std::string& path, const std::string& data,
                            mode_t mode) {
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> tmp(pattern.begin(), pattern.end());
  tmp.push_back('\0');
  int fd = mkstemp(tmp.data());  // created 0600
  if (fd < 0) return ErrnoText("cannot create a file beside", path);
  std::string tmp_path(tmp.data());
  auto fail = [&](const std::string& what) {
    std::string error = ErrnoText(what, tmp_path);
    close(fd);
    unlink(tmp_path.c_str());
    return error;
  };
  // Unlike a mode given at creation, fchmod is not narrowed by the umask.
  if (fchmod(fd, mode) != 0) return fail("cannot set permissions of");
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave `path` naming a file whose data never
  // reached the disk.
  if (fsync(fd) != 0) return fail("cannot flush");
  // Does not go through fail(), which would close the descriptor a second time.
  if (close(fd) != 0) {
    std::string error = ErrnoText("cannot close", tmp_path);
    unlink(tmp_path.c_str());
    return error;
  }
  if (rename(tmp_path.c_str(), path.c_str()) != 0) {
    std::string error = ErrnoText("cannot rename onto", path);
    unlink(tmp_path.c_str());
    return error;
  }
  return "";
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file sets failbit on `out`, not badbit on `in`, so it gives an empty string rather
  // than nothing.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace onebox

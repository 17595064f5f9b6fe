/*
 * Creates a uniquely named file and ties its removal to one owning object. A non-empty `path_`
 * means the object must unlink the file; moving hands that duty on by emptying the source's path.
 */
#include "quorin/util/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quorin::util {

Result<TempFile> TempFile::Create(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return MakeError("no temporary folder: " + ec.message());
  std::string tmpl = (dir / (prefix + "XXXXXX")).string();
  // mkstemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return MakeError("create " + tmpl + ": " + std::strerror(errno));
  // Owned from here on, so a failed chmod below also removes the file.
  TempFile file{std::string(name.data())};
  // mkstemp makes the file owner-only; others may read it, as editors expect.
  int rc = ::fchmod(fd, 0644);
  // Saved because close may change errno.
  int chmod_errno = errno;
  ::close(fd);
  if (rc != 0) {
    return MakeError("chmod " + file.path() + ": " +
                     std::strerror(chmod_errno));
  }
  return Result<TempFile>(std::move(file));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string need not be empty; without this, the source could unlink the file too.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace quorin::util

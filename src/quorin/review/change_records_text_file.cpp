/*
 * Keeps appended bytes in a nameless temporary file, made at the first append, and reads them back
 * by offset. Append assigns offsets from end_ and returns one even on failure; the first failure
 * stays in error_ and stops later writes, so callers check the state rather than each call. A
 * single owner holds the descriptor, and moves hand it over.
 */
#include "quorin/review/change_records_text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace quorin::review {

SpillFile SpillFile::In(std::string directory) {
  SpillFile file;
  file.directory_ = std::move(directory);
  return file;
}

SpillFile::~SpillFile() {
  // With no name left in the directory, closing the descriptor also frees the space.
  if (fd_ >= 0) ::close(fd_);
}

SpillFile::SpillFile(SpillFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      fd_(std::exchange(other.fd_, -1)),
      end_(std::exchange(other.end_, 0)),
      error_(std::move(other.error_)) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    directory_ = std::move(other.directory_);
    fd_ = std::exchange(other.fd_, -1);
    end_ = std::exchange(other.end_, 0);
    error_ = std::move(other.error_);
  }
  return *this;
}

void SpillFile::Fail(const std::string& what, int error) {
  // Later failures do not hide the first one.
  if (error_.empty()) error_ = what + ": " + std::strerror(error);
}

bool SpillFile::Open() {
  std::string dir = directory_;
  if (dir.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  }
  // A file made without a name cannot be left behind, even by a crash.
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
  // Filesystems without O_TMPFILE: a name that lives only until unlinked,
  // a moment later.
  std::string path = dir + "/quorin-changes-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    Fail("cannot make a temporary file in " + dir, errno);
    return false;
  }
  if (::unlink(name.data()) != 0) {
    Fail("cannot unlink " + std::string(name.data()), errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

uint64_t SpillFile::Append(const iovec* pieces, int count) {
  const uint64_t start = end_;
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
  // Advances before the write, so offsets handed out never overlap, whether or not the bytes
  // arrive.
  end_ += size;
  if (!ok() || (fd_ < 0 && !Open())) return start;
  // A copy, because a partial write changes the pieces and the caller's are const.
  std::vector<iovec> left(pieces, pieces + count);
  iovec* next = left.data();
  int remaining = count;
  uint64_t at = start;
  while (size > 0) {
    ssize_t written = ::pwritev(fd_, next, remaining, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      Fail("cannot write the change records to a temporary file",
           written < 0 ? errno : ENOSPC);
      return start;
    }
    size -= static_cast<size_t>(written);
    at += static_cast<uint64_t>(written);
    // Steps over what went out, whole pieces first.
    size_t done = static_cast<size_t>(written);
    // If 12 bytes of pieces sized 10, 5 and 20 went out, the first is skipped and the second
    // resumes 2 bytes in with 3 left. Empty pieces are skipped too.
    while (remaining > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --remaining;
    }
    if (remaining > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return start;
}

bool SpillFile::Read(uint64_t offset, char* out, size_t size) const {
  // An empty read succeeds even when no file was ever made.
  if (size == 0) return true;
  if (fd_ < 0 || offset + size > end_) return false;
  while (size > 0) {
    ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Reaching the end of the file early is a failure too; `out` may then be partly filled.
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace quorin::review

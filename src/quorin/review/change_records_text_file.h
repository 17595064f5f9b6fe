#pragma once

// Where the change records' text waits until it is sent: a temporary file
// with no name (unlinked at once, or never linked), so that it is gone when
// the process ends however it ends, and the text of a large range costs no
// memory.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorin::review {

class SpillFile {
 public:
  // Opened at the first append, in $TMPDIR, else /tmp.
  SpillFile() = default;
  // Opened at the first append, in `directory`.
  static SpillFile In(std::string directory);
  // Adopts `fd`, an empty file open for reading and writing (tests hand in
  // a full device).
  explicit SpillFile(int fd) : fd_(fd) {}
  ~SpillFile();
  SpillFile(SpillFile&& other) noexcept;
  SpillFile& operator=(SpillFile&& other) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends the pieces, one after the other, and returns where the first
  // starts. After a failure nothing more is written: see ok().
  uint64_t Append(const iovec* pieces, int count);
  // Whether everything appended is in the file; error() says why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Reads `size` bytes from `offset` into `out`; false when they cannot all
  // be read.
  bool Read(uint64_t offset, char* out, size_t size) const;

 private:
  bool Open();
  void Fail(const std::string& what, int error);

  std::string directory_;  // empty: $TMPDIR or /tmp
  int fd_ = -1;
  uint64_t end_ = 0;  // bytes appended
  std::string error_;
};

}  // namespace quorin::review

#pragma once

// A file in the system's temporary folder that lives as long as the step
// that made it: removed when the object goes.

#include <string>

#include "quorin/util/error.h"

namespace quorin::util {

class TempFile {
 public:
  // Creates an empty file named `prefix` plus a random suffix in the
  // temporary folder ($TMPDIR, else /tmp), permission bits 0644.
  static Result<TempFile> Create(const std::string& prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace quorin::util

#pragma once

#include <sys/types.h>

#include <string>

#include "quorin/util/error.h"

namespace quorin::util {

// Writes `data` to `path` so that readers see either the old file or the new
// one, never a mix: a temporary file in the same folder with `mode`, flushed
// to disk, then renamed over `path`. Missing parent folders are created
// owner-only.
Error WriteFileAtomic(const std::string& path, const std::string& data,
                      mode_t mode);

Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and its missing parents with `mode`.
Error MakeDirs(const std::string& dir, mode_t mode);

std::string DirName(const std::string& path);

}  // namespace quorin::util

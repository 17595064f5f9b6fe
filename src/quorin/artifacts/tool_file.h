#pragma once

// Reading and rewriting the settings file of a developer tool. A file that is
// a symbolic link (dotfiles kept in a repository) is rewritten where the link
// points, so the link survives.

#include <sys/types.h>

#include <string>

#include "quorin/util/error.h"

namespace quorin::artifacts {

struct ToolFile {
  std::string path;  // where the bytes live: the link's target for a link
  bool exists = false;
  std::string text;  // empty when the file does not exist
};

// A missing file is not an error; one that exists but cannot be read is.
Result<ToolFile> ReadToolFile(const std::string& path);

// Replaces the file atomically with `data`, owner-only or as `mode` says.
Error WriteToolFile(const ToolFile& file, const std::string& data, mode_t mode);

}  // namespace quorin::artifacts

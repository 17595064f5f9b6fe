#pragma once

// Reading and rewriting the settings file of a developer tool, under the
// file's lock from the read to the rewrite. A file that is a symbolic link
// (dotfiles kept in a repository) is rewritten where the link points, so the
// link survives; a link to a missing file creates that file.

#include <sys/types.h>

#include <string>

#include "quorin/util/error.h"
#include "quorin/util/files.h"
#include "quorin/util/seams.h"

namespace quorin::artifacts {

using ToolFile = util::FileForUpdate;

// Locks and reads the file, waiting for another run's lock as long as the
// settings allow. A missing file is not an error; one that exists but
// cannot be read is.
Result<ToolFile> ReadToolFile(const Seams& seams, const std::string& path);

// Replaces the file atomically with `data`, owner-only or as `mode` says.
Error WriteToolFile(const ToolFile& file, const std::string& data, mode_t mode);

}  // namespace quorin::artifacts

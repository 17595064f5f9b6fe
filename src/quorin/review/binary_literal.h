#pragma once

// Binary files in git patches: "GIT binary patch" literals (zlib-compressed,
// base-85 encoded) with git blob ids on the index line.

#include <functional>
#include <string>
#include <string_view>

#include "quorin/review/change.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// Fetches the content of a server file by its PHID; `name` is what the user
// is told is being downloaded. Gives "" when the download fails.
using BlobFetcher = std::function<std::string(const std::string& phid,
                                              const std::string& name)>;

// Lower-case hexadecimal SHA-1 of `data`.
std::string shaHash(std::string_view data);

// git's blob id of `data`, or forty zeros for empty data (git's id for "no
// file").
std::string GitBlobID(std::string_view data);

// The last element of a slash-separated path.
std::string baseName(const std::string& path);

// `data` compressed with zlib at the default level and written as base-85
// lines, each with its newline.
std::string emitBinaryDiffBody(std::string_view data);

// The binary body of one file: index line, "GIT binary patch" and the
// forward and reverse literals. Contents come inline from the metadata or
// through `fetch`. Without metadata it prints an error line and gives "".
std::string buildBinaryChange(Seams& seams, const Change& change,
                              const BlobFetcher& fetch);

}  // namespace quorin::review

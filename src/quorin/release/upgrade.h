#pragma once

#include <functional>
#include <string>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::release {

using RenameFn =
    std::function<int(const std::string& from, const std::string& to)>;

// Puts `bytes` in place of the executable at `exe_path`: the new file is
// written beside it as ".<name>.new", the old one moved to ".<name>.old",
// the new one renamed into place, and the old one removed. When the last
// rename fails the old executable goes back under its own name.
Error ReplaceExecutable(const std::string& exe_path, const std::string& bytes,
                        const RenameFn& rename_fn = nullptr);

// Whether the executable at `exe_path` can be replaced: its folder takes a
// new file beside it.
Error CheckReplaceable(const std::string& exe_path);

// Lowercase hexadecimal SHA-256 of `data`.
std::string Sha256Hex(const std::string& data);

// The digest published beside an executable: "<hex>" or "<hex>  <name>".
Result<std::string> ParseDigestFile(const std::string& text);

// `quorin upgrade`, replacing the executable at `exe_path`.
void Upgrade(Seams& seams, const std::string& exe_path);

// Where this process's executable lives.
std::string RunningExecutable();

}  // namespace quorin::release

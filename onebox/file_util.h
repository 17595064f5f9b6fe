#ifndef ONEBOX_FILE_UTIL_H_
#define ONEBOX_FILE_UTIL_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace onebox {

// Creates `dir` and its missing parents; new folders get `mode`. Returns an
// error text, empty on success.
std::string MakeDirs(const std::string& dir, mode_t mode);

// Replaces `path` with `data` so that readers never see a partial file: the
// bytes go to a temporary file in the same folder, created with `mode`
// (never wider, whatever the umask), which is then renamed over `path`.
// Returns an error text, empty on success.
std::string WriteFileAtomic(const std::string& path, const std::string& data,
                            mode_t mode);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace onebox

#endif  // ONEBOX_FILE_UTIL_H_

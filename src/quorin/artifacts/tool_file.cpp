#include "quorin/artifacts/tool_file.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "quorin/util/files.h"

namespace quorin::artifacts {

Result<ToolFile> ReadToolFile(const std::string& path) {
  ToolFile file;
  file.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return file;
    return MakeError("stat " + path + ": " + std::strerror(errno));
  }
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    file.path = resolved;
    ::free(resolved);
  }
  Result<std::string> text = util::ReadFile(file.path);
  if (!text.ok()) return text.error();
  file.exists = true;
  file.text = std::move(text).value();
  return file;
}

Error WriteToolFile(const ToolFile& file, const std::string& data,
                    mode_t mode) {
  return util::WriteFileAtomic(file.path, data, mode);
}

}  // namespace quorin::artifacts

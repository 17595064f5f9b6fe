/*
 * Opens a file for update with a lock wait taken from the settings, then atomically replaces the
 * path which that opening recorded.
 */
#include "quorin/artifacts/tool_file.h"

#include "quorin/util/settings.h"

namespace quorin::artifacts {

Result<ToolFile> ReadToolFile(const Seams& seams, const std::string& path) {
  return util::OpenForUpdate(path, settings::FileLockWait(*seams.environ));
}

Error WriteToolFile(const ToolFile& file, const std::string& data,
                    mode_t mode) {
  return util::WriteFileAtomic(file.path, data, mode);
}

}  // namespace quorin::artifacts

/*
 * Resolves a program name to a path by probing candidates in PATH order.
 */
#include "quorin/util/program_lookup.h"

#include "quorin/util/strings.h"

namespace quorin::util {

std::optional<std::string> LookPath(const Environ& environ,
                                    const FileProbe& files,
                                    const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (files.IsExecutable(name)) return name;
    return std::nullopt;
  }
  // An unset PATH reads as "", which Split turns into one empty part, so the current folder is
  // still searched.
  for (std::string dir : Split(environ.GetOr("PATH"), ':')) {
    if (dir.empty()) dir = ".";  // an empty PATH entry means the current folder
    std::string candidate = dir + "/" + name;
    if (files.IsExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorin::util

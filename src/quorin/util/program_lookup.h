#pragma once

// Finding a program the way a shell does.

#include <optional>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::util {

// The first executable file named `name` in the folders of PATH; a name
// that holds a "/" is taken as a path of its own. Nothing when not found.
std::optional<std::string> LookPath(const Environ& environ,
                                    const FileProbe& files,
                                    const std::string& name);

}  // namespace quorin::util

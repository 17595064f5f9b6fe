#pragma once

#include "quorin/cli/command.h"
#include "quorin/util/seams.h"

namespace quorin::cli {

// login, logout, switch, version and upgrade, added to `root`.
void AddAccountCommands(CommandSpec& root, const Environ& environ);

}  // namespace quorin::cli

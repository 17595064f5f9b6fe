#pragma once

// The subcommands of `cluster` this file wires: create, delete, reconfigure,
// list and use.

#include "quorin/cli/command.h"

namespace quorin::cli {

void AddClusterCommands(CommandSpec& group);

}  // namespace quorin::cli

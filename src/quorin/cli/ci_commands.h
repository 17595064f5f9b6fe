#pragma once

// The subcommands of `ci`: init.

#include "quorin/cli/command.h"

namespace quorin::cli {

void AddCICommands(CommandSpec& group);

}  // namespace quorin::cli

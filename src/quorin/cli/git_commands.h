#pragma once

#include "quorin/cli/command.h"

namespace quorin::cli {

// The `git` group's subcommands: diff, patch, land.
void AddGitCommands(CommandSpec& git);

}  // namespace quorin::cli

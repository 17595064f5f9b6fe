#pragma once

// The subcommands of `credential`: create, update, delete, list.

#include "quorin/cli/command.h"

namespace quorin::cli {

void AddCredentialCommands(CommandSpec& group);

}  // namespace quorin::cli

#pragma once

#include <memory>

#include "quorin/cli/command.h"

namespace quorin::cli {

// The whole command tree of quorin.
std::unique_ptr<CommandSpec> RootCommand();

}  // namespace quorin::cli

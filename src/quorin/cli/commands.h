#pragma once

#include <memory>

#include "quorin/cli/command.h"
#include "quorin/util/seams.h"

namespace quorin::cli {

// The whole command tree of quorin.
std::unique_ptr<CommandSpec> RootCommand(const Environ& environ);

}  // namespace quorin::cli

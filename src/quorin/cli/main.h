#pragma once

#include <string>
#include <vector>

#include "quorin/cli/command.h"
#include "quorin/cli/frame.h"
#include "quorin/util/seams.h"

namespace quorin::cli {

// Parses `args` (without the program name) against `root`, runs the selected
// command inside the pre-run and post-run, and returns the exit status.
// Commands that end the process do so through the seams' exiter.
int Run(const CommandSpec& root, const std::vector<std::string>& args,
        Seams& seams, const Hooks& hooks);

// The same for quorin's own command tree.
int Main(const std::vector<std::string>& args, Seams& seams,
         const Hooks& hooks);

}  // namespace quorin::cli

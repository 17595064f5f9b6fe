#pragma once

// The steps around every command that has a run action.

#include <functional>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::cli {

struct Hooks {
  // The release check; may print a notice about a newer release.
  std::function<void(Seams&)> upgrade_nudge;
};

// Starts the usage clock, runs the release check, and shows the environment
// (outside production) and the current team. Without `announce` only the
// clock starts: the command's output is meant for another program.
void PreRun(Seams& seams, const Hooks& hooks, bool announce = true);

// Reads the current login's analytics consent and finishes the usage record,
// sending it when agreed to.
void PostRun(Seams& seams, const std::string& command_path);

}  // namespace quorin::cli

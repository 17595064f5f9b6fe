#pragma once

#include <string>

#include "quorin/cli/command.h"

namespace quorin::cli {

// The usage block: use line, examples, subcommands, flags.
std::string UsageText(const CommandSpec& command);
// The long (or short) text, a blank line, then the usage block.
std::string HelpText(const CommandSpec& command);
// Flag lines as the usual two-column layout, sorted by name.
std::string FlagUsages(const std::vector<const FlagSpec*>& flags);

}  // namespace quorin::cli

#pragma once

#include <string>

#include "quorin/cli/command.h"

namespace quorin::cli {

// The usage block: use line, examples, subcommands, flags.
std::string UsageText(const CommandSpec& command);
// The long (or short) text, a blank line, then the usage block.
std::string HelpText(const CommandSpec& command);
// The name of a flag's value ("string", "int", or its own), empty for a
// bool.
std::string FlagValueName(const FlagSpec& flag);
// " (default ...)" for a flag whose default is not its type's zero.
std::string FlagDefaultNote(const FlagSpec& flag);
// Flag lines as the usual two-column layout, sorted by name.
std::string FlagUsages(const std::vector<const FlagSpec*>& flags);

}  // namespace quorin::cli

#pragma once

#include <map>
#include <string>
#include <vector>

#include "quorin/cli/command.h"

namespace quorin::cli {

struct ParseResult {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  // The selected command; for kError the deepest one reached.
  const CommandSpec* command = nullptr;
  std::vector<std::string> args;
  std::map<std::string, FlagValue> flags;
  std::string error;
  // For kError: point at --help instead of printing the usage block.
  bool suggest_help = false;
  // For kHelp from the help command with an unknown topic.
  std::string unknown_topic;
};

// `args` excludes the program name.
ParseResult Parse(const CommandSpec& root,
                  const std::vector<std::string>& args);

}  // namespace quorin::cli

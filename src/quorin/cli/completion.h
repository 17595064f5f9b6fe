#pragma once

// Shell completion scripts for bash, zsh and fish, generated from the
// command tree: commands, subcommands, flags and the values known offline
// (providers, `config` targets, output formats).

#include <map>
#include <string>
#include <vector>

#include "quorin/cli/command.h"
#include "quorin/util/error.h"

namespace quorin::cli {

// What completion offers at one command of the tree.
struct CompletionEntry {
  std::string path;  // the words after the program name; "" for the root
  std::vector<std::pair<std::string, std::string>> commands;  // name, text
  std::vector<std::string> flags;        // "--name" and "-n" spellings
  std::vector<std::string> value_flags;  // those that take a value
  std::map<std::string, std::vector<std::string>> flag_values;
  std::vector<std::string> args;
};

// Every visible command, the root first; hidden ones and their flags are
// left out.
std::vector<CompletionEntry> CompletionEntries(const CommandSpec& root);

// The script for `shell` ("bash", "zsh" or "fish"); an error names any
// other shell.
Result<std::string> CompletionScript(const CommandSpec& root,
                                     const std::string& shell);

// The `completion` command.
std::unique_ptr<CommandSpec> CompletionCommand();

}  // namespace quorin::cli

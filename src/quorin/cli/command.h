#pragma once

// Commands are described as data: their texts, flags and run action. The
// parser (cli/parser.cpp) and the help printer work from these descriptions.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::cli {

enum class FlagType { kBool, kString, kInt };

struct FlagSpec {
  std::string name;
  char shorthand = 0;
  FlagType type = FlagType::kString;
  std::string default_value;  // as text: "true", "0", "name"
  std::string usage;
  bool hidden = false;
  // The value's name in help; empty means the type's own ("string", "int").
  std::string value_name;
  // Values shell completion offers for the flag (known offline).
  std::vector<std::string> completions;
};

class Invocation;
using RunFn = std::function<void(Invocation&)>;

struct CommandSpec {
  std::string use;  // first word is the name: "cluster (create|use|...)"
  std::string short_text;
  std::string long_text;
  std::string example;
  std::vector<FlagSpec> flags;
  // Flags every command below this one accepts too.
  std::vector<FlagSpec> persistent_flags;
  RunFn run;  // none: the parser prints the help instead
  // Left out of help, completion and the manual page.
  bool hidden = false;
  // Runs without the pre-run and post-run: its output is a script or a
  // document that must hold nothing else.
  bool bare = false;
  // Values shell completion offers for the positional arguments.
  std::vector<std::string> arg_completions;
  // Shown after the usage in the command's help (not in error usage).
  std::string footer;
  std::vector<std::unique_ptr<CommandSpec>> children;
  CommandSpec* parent = nullptr;

  CommandSpec& Add(std::unique_ptr<CommandSpec> child);
  std::string Name() const;
  // The names from the root down, joined by blanks.
  std::string Path() const;
  const CommandSpec* Find(const std::string& name) const;
  // Own flags, own persistent flags, then those inherited from above.
  std::vector<const FlagSpec*> LocalFlags() const;
  std::vector<const FlagSpec*> InheritedFlags() const;
};

// A command with its texts and run action (none: the parser prints the help).
std::unique_ptr<CommandSpec> MakeCommand(std::string use,
                                         std::string short_text,
                                         RunFn run = nullptr,
                                         std::string example = "");

struct FlagValue {
  const FlagSpec* spec = nullptr;
  std::string text;
  bool changed = false;  // given on the command line
};

// One run of one command: its arguments and the values of every flag it
// accepts.
class Invocation {
 public:
  Invocation(Seams& seams_in, const CommandSpec& command_in,
             std::vector<std::string> args_in,
             std::map<std::string, FlagValue> flags)
      : seams(seams_in),
        command(command_in),
        args(std::move(args_in)),
        flags_(std::move(flags)) {}

  bool HasFlag(const std::string& name) const;
  bool Changed(const std::string& name) const;
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  std::int64_t Int(const std::string& name) const;

  Seams& seams;
  const CommandSpec& command;
  std::vector<std::string> args;

 private:
  const FlagValue* Find(const std::string& name) const;
  std::map<std::string, FlagValue> flags_;
};

}  // namespace quorin::cli

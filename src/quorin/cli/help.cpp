/*
 * Renders a command's help from its CommandSpec. HelpText puts the description and footer around
 * UsageText, which lays out the usage lines, examples, subcommands and the two flag sections;
 * FlagUsages formats each flag section as aligned columns. Hidden commands and flags are dropped
 * during layout, and both lists are sorted by name, so declaration order does not show.
 */
#include "quorin/cli/help.h"

#include <algorithm>

namespace quorin::cli {
namespace {

// Least width of the name column: create, at 6 characters, gets 5 spaces of padding plus the
// separating one.
constexpr size_t kMinNamePadding = 11;

// Built on demand, since the help flag is not among those a command declares.
FlagSpec HelpFlag(const CommandSpec& command) {
  return {"help", 'h', FlagType::kBool, "false", "help for " + command.Name()};
}

// True when the default says nothing a reader would not assume, such as false, 0 or an empty
// string; FlagDefaultNote then stays silent.
bool IsZeroDefault(const FlagSpec& flag) {
  switch (flag.type) {
    case FlagType::kBool:
      return flag.default_value.empty() || flag.default_value == "false";
    case FlagType::kInt:
      return flag.default_value.empty() || flag.default_value == "0";
    case FlagType::kString:
      return flag.default_value.empty();
  }
  // Reached only by a value outside the enum; it keeps every path returning.
  return true;
}

}  // namespace

// The flag's own value_name wins; otherwise the type decides. Booleans get an empty name, so no
// placeholder follows them.
std::string FlagValueName(const FlagSpec& flag) {
  if (!flag.value_name.empty()) return flag.value_name;
  switch (flag.type) {
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kString:
      return "string";
  }
  return "";
}

// Only a plain string default is quoted: json gives (default "json"), while a flag with its own
// value_name, or an int of 5, gives (default 5) style without quotes.
std::string FlagDefaultNote(const FlagSpec& flag) {
  if (IsZeroDefault(flag)) return "";
  if (flag.type == FlagType::kString && flag.value_name.empty()) {
    return " (default \"" + flag.default_value + "\")";
  }
  return " (default " + flag.default_value + ")";
}

namespace {

// Strips trailing spaces as well as newlines, so the callers alone decide the blank lines between
// sections.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool IsRunnable(const CommandSpec& command) {
  return static_cast<bool>(command.run);
}

// Prefixes the parent's full path, and adds [flags] only if the use string does not already
// contain it.
std::string UseLine(const CommandSpec& command) {
  std::string line =
      command.parent ? command.parent->Path() + " " + command.use : command.use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

}  // namespace

// Works in two passes, because the width of the left column is known only after every visible flag
// has been formatted.
std::string FlagUsages(const std::vector<const FlagSpec*>& flags) {
  std::vector<const FlagSpec*> shown;
  for (const FlagSpec* f : flags) {
    if (!f->hidden) shown.push_back(f);
  }
  std::sort(
      shown.begin(), shown.end(),
      [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const FlagSpec* f : shown) {
    std::string left =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name
                     : "      --" + f->name;
    std::string value = FlagValueName(*f);
    if (!value.empty()) left += " " + value;
    width = std::max(width, left.size());
    lines.emplace_back(left, f->usage + FlagDefaultNote(*f));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    // Pads to the widest left part plus 3: beside "  -p, --provider string" (23 characters), "
    // -h, --help" (12) is followed by 14 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::string UsageText(const CommandSpec& command) {
  std::string out = "Usage:";
  const bool has_children = !command.children.empty();
  // A pure group, with children and no action, gets only the [command] line; a command with
  // neither still gets a usage line.
  if (IsRunnable(command) || !has_children) out += "\n  " + UseLine(command);
  if (has_children) out += "\n  " + command.Path() + " [command]";
  if (!command.example.empty()) out += "\n\nExamples:\n" + command.example;
  if (has_children) {
    std::vector<const CommandSpec*> children;
    size_t padding = kMinNamePadding;
    for (const auto& child : command.children) {
      if (child->hidden) continue;
      children.push_back(child.get());
      // Measured over visible children only, so a long hidden name does not widen the column; it
      // also keeps the subtraction below from going negative.
      padding = std::max(padding, child->Name().size());
    }
    std::sort(children.begin(), children.end(),
              [](const CommandSpec* a, const CommandSpec* b) {
                return a->Name() < b->Name();
              });
    out += "\n\nAvailable Commands:";
    for (const CommandSpec* child : children) {
      std::string name = child->Name();
      out += "\n  " + name + std::string(padding - name.size(), ' ') + " " +
             child->short_text;
    }
  }
  // A local object whose address goes into the list below, so it must live until FlagUsages has
  // run.
  FlagSpec help = HelpFlag(command);
  std::vector<const FlagSpec*> local = command.LocalFlags();
  local.push_back(&help);
  out += "\n\nFlags:\n" + TrimTrailingNewlines(FlagUsages(local));
  std::vector<const FlagSpec*> inherited = command.InheritedFlags();
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimTrailingNewlines(FlagUsages(inherited));
  }
  if (has_children) {
    out += "\n\nUse \"" + command.Path() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string HelpText(const CommandSpec& command) {
  // Falls back to the short text when there is no long one; with neither, the help starts at the
  // usage lines.
  const std::string& text =
      command.long_text.empty() ? command.short_text : command.long_text;
  std::string out;
  if (!text.empty()) out += TrimTrailingNewlines(text) + "\n\n";
  out += UsageText(command);
  if (!command.footer.empty()) {
    out += "\n" + TrimTrailingNewlines(command.footer) + "\n";
  }
  return out;
}

}  // namespace quorin::cli

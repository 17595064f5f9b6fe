#include "quorin/cli/parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "quorin/util/strings.h"

namespace quorin::cli {
namespace {

// One flag as the user set it.
struct Given {
  std::string text;
};

// Flags are looked up on the command reached so far: its own, then those its
// ancestors hand down, nearest first, so an own flag hides an inherited one
// of the same name.
std::vector<const FlagSpec*> Visible(const CommandSpec& command) {
  std::vector<const FlagSpec*> out = command.LocalFlags();
  for (const FlagSpec* f : command.InheritedFlags()) out.push_back(f);
  return out;
}

const FlagSpec* ByName(const CommandSpec& command, const std::string& name) {
  for (const FlagSpec* f : Visible(command)) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const FlagSpec* ByShorthand(const CommandSpec& command, char letter) {
  for (const FlagSpec* f : Visible(command)) {
    if (f->shorthand == letter) return f;
  }
  return nullptr;
}

std::string Display(const FlagSpec& flag) {
  std::string names = "--" + flag.name;
  if (flag.shorthand) names = std::string("-") + flag.shorthand + ", " + names;
  return names;
}

std::optional<std::string> ParseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0",     "f",     "F",
                                       "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return "true";
  }
  for (const char* f : kFalse) {
    if (text == f) return "false";
  }
  return std::nullopt;
}

// The value in canonical text form, or the reason it is not one.
Result<std::string> Canonical(const FlagSpec& flag, const std::string& text) {
  auto invalid = [&](const std::string& why) {
    return MakeError("invalid argument \"" + text + "\" for \"" +
                     Display(flag) + "\" flag: " + why);
  };
  switch (flag.type) {
    case FlagType::kString:
      return text;
    case FlagType::kBool: {
      std::optional<std::string> value = ParseBool(text);
      if (!value) return invalid("not a boolean");
      return *value;
    }
    case FlagType::kInt: {
      if (text.empty() ||
          text.find_first_not_of("+-0123456789") != std::string::npos) {
        return invalid("not an integer");
      }
      errno = 0;
      char* end = nullptr;
      long long value = std::strtoll(text.c_str(), &end, 10);
      if (end != text.c_str() + text.size()) return invalid("not an integer");
      // Clamping would send a number the user never typed.
      if (errno == ERANGE) return invalid("value out of range");
      return std::to_string(value);
    }
  }
  return text;
}

// Levenshtein distance: the edits (insert, delete, replace) from `a` to `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The visible subcommands a mistyped `word` may have meant: within two edits
// of it (one for a word of up to four letters, which two edits turn into
// most short names), or starting with it, as gh and kubectl suggest; in the
// order listed.
std::vector<std::string> Suggestions(const CommandSpec& command,
                                     const std::string& word) {
  std::vector<std::string> names;
  const std::string lower = util::ToLower(word);
  const size_t most = lower.size() <= 4 ? 1 : 2;
  for (const auto& child : command.children) {
    if (child->hidden) continue;
    const std::string name = child->Name();
    if (EditDistance(lower, name) <= most ||
        (!lower.empty() && util::StartsWith(name, lower))) {
      names.push_back(name);
    }
  }
  return names;
}

const CommandSpec* FindTopic(const CommandSpec& root,
                             const std::vector<std::string>& topics) {
  const CommandSpec* at = &root;
  for (const std::string& topic : topics) {
    at = at->Find(topic);
    if (!at) return nullptr;
  }
  return at;
}

// Walks the arguments once: words that name a subcommand select it, flags
// are checked against the command selected so far, everything else is an
// argument of the selected command.
class Scanner {
 public:
  Scanner(const CommandSpec& root, const std::vector<std::string>& args)
      : command_(&root), args_(args) {}

  ParseResult Run() {
    for (next_ = 0; next_ < args_.size();) {
      const std::string& arg = args_[next_++];
      if (ended_ || arg == "-" || arg.empty() || arg[0] != '-') {
        if (!Positional(arg)) return Fail();
      } else if (arg == "--") {
        ended_ = true;  // the rest are arguments, even if they look like flags
      } else if (arg.rfind("--", 0) == 0) {
        if (!Long(arg.substr(2))) return Fail();
      } else {
        if (!Short(arg.substr(1))) return Fail();
      }
      if (help_) {
        result_.kind = ParseResult::Kind::kHelp;
        result_.command = command_;
        return result_;
      }
    }
    return Finish();
  }

 private:
  bool Positional(const std::string& word) {
    if (!command_->children.empty()) {
      const CommandSpec* child = ended_ ? nullptr : command_->Find(word);
      if (!child) {
        error_ = "The following argument was not expected: " + word;
        std::vector<std::string> near = Suggestions(*command_, word);
        if (!near.empty()) {
          error_ += "\n\nDid you mean this?\n";
          for (const std::string& name : near) error_ += "\t" + name + "\n";
        }
        suggest_help_ = true;
        return false;
      }
      command_ = child;
      return true;
    }
    result_.args.push_back(word);
    return true;
  }

  bool Long(const std::string& body) {
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    const FlagSpec* flag = ByName(*command_, name);
    if (!flag) {
      if (name == "help") return help_ = true;
      error_ = "unknown flag: --" + name;
      return false;
    }
    if (eq != std::string::npos) return Set(*flag, body.substr(eq + 1));
    return TakeValue(*flag, "--" + name);
  }

  bool Short(const std::string& body) {
    const char letter = body[0];
    const FlagSpec* flag = ByShorthand(*command_, letter);
    if (!flag) {
      if (letter == 'h' && body.size() == 1) return help_ = true;
      error_ =
          std::string("unknown shorthand flag: '") + letter + "' in -" + body;
      return false;
    }
    if (body.size() == 1) {
      return TakeValue(*flag, std::string("'") + letter + "' in -" + body);
    }
    // "-n=value" and "-nvalue" both give the value.
    std::string value = body.substr(body[1] == '=' ? 2 : 1);
    if (flag->type == FlagType::kBool && body[1] != '=') {
      error_ =
          std::string("unknown shorthand flag: '") + body[1] + "' in -" + body;
      return false;
    }
    return Set(*flag, value);
  }

  // A flag without "=": a bool is set to true, the others take the next
  // argument whatever it looks like ("--count -1").
  bool TakeValue(const FlagSpec& flag, const std::string& as_typed) {
    if (flag.type == FlagType::kBool) return Set(flag, "true");
    if (next_ >= args_.size()) {
      error_ = "flag needs an argument: " + as_typed;
      return false;
    }
    return Set(flag, args_[next_++]);
  }

  // The last of several values wins.
  bool Set(const FlagSpec& flag, const std::string& text) {
    Result<std::string> value = Canonical(flag, text);
    if (!value.ok()) {
      error_ = value.error()->Text();
      return false;
    }
    given_[&flag] = Given{value.value()};
    return true;
  }

  ParseResult Fail() {
    result_.kind = ParseResult::Kind::kError;
    result_.command = command_;
    result_.error = error_;
    result_.suggest_help = suggest_help_;
    return result_;
  }

  ParseResult Finish() {
    result_.command = command_;
    for (const FlagSpec* flag : Visible(*command_)) {
      if (result_.flags.count(flag->name)) continue;  // hidden by a nearer one
      FlagValue value;
      value.spec = flag;
      auto given = given_.find(flag);
      value.changed = given != given_.end();
      value.text = value.changed ? given->second.text : flag->default_value;
      if (!value.changed && flag->type == FlagType::kBool) {
        value.text = flag->default_value == "true" ? "true" : "false";
      }
      result_.flags[flag->name] = value;
    }
    const CommandSpec* root = command_;
    while (root->parent) root = root->parent;
    if (command_->parent == root && command_->Name() == "help" &&
        !command_->run) {
      result_.kind = ParseResult::Kind::kHelp;
      const CommandSpec* topic = FindTopic(*root, result_.args);
      result_.command = topic ? topic : root;
      if (!topic)
        result_.unknown_topic =
            result_.args.empty() ? "" : result_.args.front();
    }
    return result_;
  }

  const CommandSpec* command_;
  const std::vector<std::string>& args_;
  size_t next_ = 0;
  bool ended_ = false;
  bool help_ = false;
  bool suggest_help_ = false;
  std::string error_;
  std::map<const FlagSpec*, Given> given_;
  ParseResult result_;
};

}  // namespace

ParseResult Parse(const CommandSpec& root,
                  const std::vector<std::string>& args) {
  return Scanner(root, args).Run();
}

}  // namespace quorin::cli

#include "quorin/cli/parser.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <deque>

namespace quorin::cli {
namespace {

struct Slot {
  const FlagSpec* spec = nullptr;
  std::string text;
  bool boolean = false;
  std::int64_t integer = 0;
  CLI::Option* option = nullptr;
};

struct Node {
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> args;
  std::map<std::string, Slot> slots;  // own and own persistent flags
};

class Builder {
 public:
  Node& Build(CLI::App* app, const CommandSpec& spec) {
    Node& node = nodes_.emplace_back();
    node.spec = &spec;
    node.app = app;
    by_app_[app] = &node;
    app->fallthrough();
    app->set_help_flag("-h,--help", "help for " + spec.Name());
    for (const FlagSpec* flag : spec.LocalFlags()) Bind(node, *flag);
    if (spec.children.empty()) {
      app->add_option("args", node.args)->expected(0, -1);
    } else {
      app->require_subcommand(0, 1);
      for (const auto& child : spec.children) {
        Build(app->add_subcommand(child->Name(), child->short_text), *child);
      }
    }
    return node;
  }

  Node* NodeOf(CLI::App* app) { return by_app_.at(app); }

 private:
  static void Bind(Node& node, const FlagSpec& flag) {
    Slot& slot = node.slots[flag.name];
    slot.spec = &flag;
    std::string names = "--" + flag.name;
    if (flag.shorthand) names = std::string("-") + flag.shorthand + "," + names;
    switch (flag.type) {
      case FlagType::kBool:
        slot.boolean = flag.default_value == "true";
        slot.option = node.app->add_flag(names, slot.boolean, flag.usage);
        break;
      case FlagType::kInt:
        slot.integer =
            flag.default_value.empty() ? 0 : std::stoll(flag.default_value);
        slot.option = node.app->add_option(names, slot.integer, flag.usage);
        break;
      case FlagType::kString:
        slot.text = flag.default_value;
        slot.option = node.app->add_option(names, slot.text, flag.usage);
        break;
    }
  }

  std::deque<Node> nodes_;
  std::map<CLI::App*, Node*> by_app_;
};

// The chain of commands the parser selected, root first.
std::vector<CLI::App*> SelectedChain(CLI::App* root) {
  std::vector<CLI::App*> chain{root};
  for (;;) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

FlagValue ValueOf(const Slot& slot) {
  FlagValue value;
  value.spec = slot.spec;
  value.changed = slot.option->count() > 0;
  switch (slot.spec->type) {
    case FlagType::kBool:
      value.text = slot.boolean ? "true" : "false";
      break;
    case FlagType::kInt:
      value.text = std::to_string(slot.integer);
      break;
    case FlagType::kString:
      value.text = slot.text;
      break;
  }
  return value;
}

// Single-letter flags also take "-x=value".
std::vector<std::string> SplitShortAssignments(
    const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options_ended = false;
  for (const std::string& arg : args) {
    if (arg == "--") options_ended = true;
    if (!options_ended && arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
        arg[2] == '=') {
      out.push_back(arg.substr(0, 2));
      out.push_back(arg.substr(3));
    } else {
      out.push_back(arg);
    }
  }
  return out;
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

}  // namespace

ParseResult Parse(const CommandSpec& root,
                  const std::vector<std::string>& args) {
  CLI::App app(root.short_text, root.Name());
  Builder builder;
  builder.Build(&app, root);

  std::vector<std::string> reversed = SplitShortAssignments(args);
  std::reverse(reversed.begin(), reversed.end());

  ParseResult result;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.kind = ParseResult::Kind::kHelp;
  } catch (const CLI::CallForAllHelp&) {
    result.kind = ParseResult::Kind::kHelp;
  } catch (const CLI::ParseError& e) {
    result.kind = ParseResult::Kind::kError;
    result.error = e.what();
    result.suggest_help = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  }

  std::vector<CLI::App*> chain = SelectedChain(&app);
  Node* node = builder.NodeOf(chain.back());
  result.command = node->spec;
  if (result.kind != ParseResult::Kind::kRun) return result;

  result.args = node->args;
  for (CLI::App* app_in_chain : chain) {
    Node* n = builder.NodeOf(app_in_chain);
    const bool own = n == node;
    for (const auto& [name, slot] : n->slots) {
      const auto& inherited = n->spec->persistent_flags;
      const bool persistent =
          std::any_of(inherited.begin(), inherited.end(),
                      [&](const FlagSpec& f) { return &f == slot.spec; });
      if (own || persistent) result.flags[name] = ValueOf(slot);
    }
  }

  if (node->spec->parent == &root && node->spec->Name() == "help" &&
      !node->spec->run) {
    result.kind = ParseResult::Kind::kHelp;
    const CommandSpec* topic = FindTopic(root, result.args);
    result.command = topic ? topic : &root;
    if (!topic)
      result.unknown_topic = result.args.empty() ? "" : result.args.front();
  }
  return result;
}

}  // namespace quorin::cli

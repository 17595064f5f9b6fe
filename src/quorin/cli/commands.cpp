/*
 * Assembles the tree of commands that the parser, the help and the completion work from. Each
 * group is added to the root first and then filled through the reference Add returns, and the list
 * of names that help completes is gathered at the end, from the finished root.
 */
#include "quorin/cli/commands.h"

#include "quorin/cli/account_commands.h"
#include "quorin/cli/artifacts_commands.h"
#include "quorin/cli/ci_commands.h"
#include "quorin/cli/cluster_commands.h"
#include "quorin/cli/completion.h"
#include "quorin/cli/credential_commands.h"
#include "quorin/cli/environment_help.h"
#include "quorin/cli/git_commands.h"
#include "quorin/cli/help.h"
#include "quorin/cli/logging_flags.h"
#include "quorin/cli/manual.h"
#include "quorin/term/printer.h"

namespace quorin::cli {
namespace {

void PrintHelp(Invocation& inv) {
  term::Printf(inv.seams, HelpText(inv.command));
}

// Has no run action of its own, so handling it is left to the parser.
std::unique_ptr<CommandSpec> HelpCommand() {
  auto help = MakeCommand("help [command]", "Help about any command");
  help->long_text =
      "Help provides help for any command in the application.\n"
      "Simply type quorin help [path to command] for full details.";
  return help;
}

}  // namespace

std::unique_ptr<CommandSpec> RootCommand(const Environ& environ) {
  auto root =
      MakeCommand("quorin", "Velmora command line interface", PrintHelp);
  root->example = "quorin version";
  // Persistent flags are inherited by every command below, while the version flag that follows
  // belongs to the root alone.
  root->persistent_flags = LoggingFlags();
  root->flags = {{"version", 0, FlagType::kBool, "false",
                  "Print quorin's version and exit"}};

  AddGitCommands(
      root->Add(MakeCommand("git", "Git repository commands", PrintHelp)));
  auto& ci = root->Add(MakeCommand("ci", "CI commands", PrintHelp));
  ci.long_text = "CI commands";
  AddCICommands(ci);
  AddCredentialCommands(root->Add(MakeCommand(
      "credential", "Manage cloud provider credentials", PrintHelp)));
  // Unlike the other groups this one gets no run action, so the parser prints its help.
  AddClusterCommands(root->Add(
      MakeCommand("cluster (create|use|delete|scale|set-version|backup)",
                  "Cluster commands")));
  root->Add(MakeCommand("composer", "Composer commands", PrintHelp))
      .Add(ComposerAddCommand());
  auto& config =
      root->Add(MakeCommand("config", "Configure various tools", RunConfig));
  config.example =
      "quorin config docker\nquorin config maven\nquorin config npm";
  config.arg_completions = {"docker", "maven", "mvn", "npm"};
  AddAccountCommands(*root, environ);
  root->Add(CompletionCommand());
  root->Add(ManCommand());
  root->footer = EnvironmentHelp();
  auto& help = root->Add(HelpCommand());
  // Must stay after the last Add on the root, or later commands would be missing from the
  // completions. The help command is already a child here, so it lists itself too.
  for (const auto& command : root->children) {
    if (!command->hidden) help.arg_completions.push_back(command->Name());
  }
  return root;
}

}  // namespace quorin::cli

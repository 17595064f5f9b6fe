#include "quorin/cli/commands.h"

#include "quorin/cli/help.h"
#include "quorin/cli/logging_flags.h"
#include "quorin/term/printer.h"

namespace quorin::cli {
namespace {

void PrintHelp(Invocation& inv) {
  term::Printf(inv.seams, HelpText(inv.command));
}

std::unique_ptr<CommandSpec> Command(std::string use, std::string short_text,
                                     RunFn run = nullptr) {
  auto command = std::make_unique<CommandSpec>();
  command->use = std::move(use);
  command->short_text = std::move(short_text);
  command->run = std::move(run);
  return command;
}

std::unique_ptr<CommandSpec> HelpCommand() {
  auto help = Command("help [command]", "Help about any command");
  help->long_text =
      "Help provides help for any command in the application.\n"
      "Simply type quorin help [path to command] for full details.";
  return help;
}

}  // namespace

std::unique_ptr<CommandSpec> RootCommand() {
  auto root = Command("quorin", "Velmora command line interface", PrintHelp);
  root->example = "quorin version";
  root->persistent_flags = LoggingFlags();

  root->Add(Command("git", "Git repository commands", PrintHelp));
  auto& ci = root->Add(Command("ci", "CI commands", PrintHelp));
  ci.long_text = "CI commands";
  root->Add(
      Command("credential", "Manage cloud provider credentials", PrintHelp));
  root->Add(Command("cluster (create|use|delete|scale|set-version|backup)",
                    "Cluster commands"));
  root->Add(Command("composer", "Composer commands", PrintHelp));
  auto& config = root->Add(Command("config", "Configure various tools"));
  config.example =
      "quorin config docker\nquorin config maven\nquorin config npm";
  root->Add(Command("version", "Print quorin version information"));
  root->Add(Command("login", "Login in to Velmora"));
  root->Add(Command("switch", "Switch logins among Velmora teams"));
  root->Add(Command("upgrade", "Upgarde quorin to latest version"));
  root->Add(Command("logout", "Logout from Velmora"));
  root->Add(HelpCommand());
  return root;
}

}  // namespace quorin::cli

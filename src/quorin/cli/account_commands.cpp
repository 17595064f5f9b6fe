#include "quorin/cli/account_commands.h"

#include "quorin/account/account.h"
#include "quorin/login/environment.h"
#include "quorin/release/upgrade.h"
#include "quorin/release/version_report.h"

namespace quorin::cli {
namespace {

std::unique_ptr<CommandSpec> Leaf(std::string use, std::string short_text,
                                  RunFn run) {
  auto command = std::make_unique<CommandSpec>();
  command->use = std::move(use);
  command->short_text = std::move(short_text);
  command->run = std::move(run);
  return command;
}

}  // namespace

void AddAccountCommands(CommandSpec& root, const Environ& environ) {
  root.Add(Leaf("version", "Print quorin version information",
                [](Invocation& inv) { release::Version(inv.seams); }));

  const std::string production =
      login::Environment("prod").APIServer(environ).value();
  auto& login =
      root.Add(Leaf("login", "Login in to Velmora", [](Invocation& inv) {
        account::Login(inv.seams, inv.String("apiserver"));
      }));
  login.flags = {{"apiserver", 0, FlagType::kString, production,
                  "Set address of api server, defaults to " + production}};

  root.Add(Leaf("switch", "Switch logins among Velmora teams",
                [](Invocation& inv) { account::Switch(inv.seams); }));
  root.Add(
      Leaf("upgrade", "Upgarde quorin to latest version", [](Invocation& inv) {
        release::Upgrade(inv.seams, release::RunningExecutable());
      }));
  root.Add(Leaf("logout", "Logout from Velmora",
                [](Invocation& inv) { account::Logout(inv.seams); }));
}

}  // namespace quorin::cli

/*
 * Attaches the login-related, version and upgrade commands to the root command. Each handler runs
 * later, when its command is invoked, and passes the invocation's seams on to the function doing
 * the work. The production address is resolved while the commands are being built, so it can serve
 * as both the flag's default and its help text.
 */
#include "quorin/cli/account_commands.h"

#include "quorin/account/account.h"
#include "quorin/login/environment.h"
#include "quorin/release/upgrade.h"
#include "quorin/release/version_report.h"

namespace quorin::cli {
void AddAccountCommands(CommandSpec& root, const Environ& environ) {
  root.Add(MakeCommand("version", "Print quorin version information",
                       [](Invocation& inv) { release::Version(inv.seams); }));

  const std::string production =
      login::Environment("prod").APIServer(environ).value();
  // Kept as a reference because the flags are set after adding; on a copy they would not reach the
  // command tree.
  auto& login =
      root.Add(MakeCommand("login", "Login in to Velmora", [](Invocation& inv) {
        account::Login(inv.seams, inv.String("apiserver"));
      }));
  login.flags = {{"apiserver", 0, FlagType::kString, production,
                  "Set address of api server, defaults to " + production}};

  root.Add(MakeCommand("switch", "Switch logins among Velmora teams",
                       [](Invocation& inv) { account::Switch(inv.seams); }));
  root.Add(MakeCommand(
      "upgrade", "Upgarde quorin to latest version", [](Invocation& inv) {
        release::Upgrade(inv.seams, release::RunningExecutable());
      }));
  auto& logout = root.Add(
      MakeCommand("logout", "Logout from Velmora", [](Invocation& inv) {
        if (inv.Bool("local")) {
          account::LogoutLocal(inv.seams);
        } else {
          account::Logout(inv.seams);
        }
      }));
  // The default is given as text, even for a boolean flag.
  logout.flags = {{"local", 0, FlagType::kBool, "false",
                   "Forget the login on this machine only, without the "
                   "server; the token is not revoked"}};
}

}  // namespace quorin::cli

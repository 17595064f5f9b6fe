/*
 * Handles the commands that point package tools at the artifact repositories. RunConfig chooses a
 * tool's writer by the first argument, while ComposerAddCommand builds a command whose handler
 * settles the password, from a flag or standard input, before passing it on with the login.
 */
#include "quorin/cli/artifacts_commands.h"

#include <iterator>

#include "quorin/artifacts/composer.h"
#include "quorin/artifacts/docker_config.h"
#include "quorin/artifacts/maven_settings.h"
#include "quorin/artifacts/npmrc.h"
#include "quorin/cli/help.h"
#include "quorin/login/store.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"

namespace quorin::cli {

void RunConfig(Invocation& inv) {
  Seams& seams = inv.seams;
  // No argument gives an empty name, which ends in the help branch like an unknown tool. The login
  // is fetched only inside the matching branches, so a mistyped tool gets help without needing
  // one.
  const std::string tool = inv.args.empty() ? "" : inv.args.front();
  if (tool == "docker") {
    artifacts::ConfigDocker(seams, login::GetAuthOrDie(seams));
  } else if (tool == "maven" || tool == "mvn") {
    artifacts::ConfigMaven(seams, login::GetAuthOrDie(seams));
  } else if (tool == "npm") {
    artifacts::ConfigNPM(seams, login::GetAuthOrDie(seams));
  } else {
    term::Printf(seams, HelpText(inv.command));
    seams.exiter->Exit(kExitFailure);
  }
}

// Reads to the end of the stream and drops at most one line ending, newline first: "pw\r\n" gives
// "pw", but "pw\n\n" keeps one newline. Spaces stay, as they may belong to the password.
std::string ReadPasswordStdin(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // `echo`, a here-string and most password managers end it with a newline.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::unique_ptr<CommandSpec> ComposerAddCommand() {
  auto add = std::make_unique<CommandSpec>();
  add->use = "add";
  add->short_text = "Add a repository to Storvik composer";
  add->example =
      "quorin composer add <repo-name> <URL> --username=<user> "
      "--password=<password>";
  add->flags = {
      {"username", 0, FlagType::kString, "", "Username for remote repository"},
      {"password", 0, FlagType::kString, "", "Password for remote repository"},
      {"password-stdin", 0, FlagType::kBool, "false",
       "Read the password for remote repository from standard input (keeps "
       "it out of the process list and shell history)"},
  };
  add->run = [](Invocation& inv) {
    login::Auth auth = login::GetAuthOrDie(inv.seams);
    std::string password = inv.String("password");
    if (inv.Bool("password-stdin")) {
      // Checked before reading, so the conflict is reported without first waiting for input.
      if (inv.Changed("password")) {
        term::Fatalln(inv.seams, {kPasswordTwice});
      }
      password = ReadPasswordStdin(*inv.seams.in);
    }
    artifacts::ComposerAdd(inv.seams, auth, inv.args, inv.String("username"),
                           password);
  };
  return add;
}

}  // namespace quorin::cli

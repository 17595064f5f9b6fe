#include "quorin/cli/git_commands.h"

#include "quorin/cli/help.h"
#include "quorin/review/git_diff.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"

namespace quorin::cli {
namespace {

void RunDiff(Invocation& inv) {
  if (inv.Bool("create") && inv.Changed("update")) {
    term::Errorln(inv.seams, {"Use either --create or --update flag."});
    term::Printf(inv.seams, HelpText(inv.command));
    inv.seams.exiter->Exit(kExitFailure);
  }
  review::RunGitDiff(inv.seams, inv.args.empty() ? "" : inv.args.front(),
                     inv.String("head"), inv.Bool("create"),
                     inv.Changed("update"), inv.String("update"));
}

}  // namespace

void AddGitCommands(CommandSpec& git) {
  auto diff = MakeCommand(
      "diff", "Create or update a revision", RunDiff,
      "quorin git diff --create / quorin git diff --update [Revision_ID]");
  diff->long_text =
      "Generate a Differential revision from local changes.In Git, quorin git "
      "diff sends all commits in a range for review. By default, this range "
      "is:\n\t\t(git merge-base origin/master HEAD..HEAD)";
  diff->flags = {
      {"create", 0, FlagType::kBool, "false", "Force creating a new revision"},
      {"update", 0, FlagType::kString, "",
       "Force updating an existing revision. Specify revision id via "
       "--revision flag"},
      {"head", 0, FlagType::kString, "", "Specify the end of the commit range"},
  };
  git.Add(std::move(diff));
}

}  // namespace quorin::cli

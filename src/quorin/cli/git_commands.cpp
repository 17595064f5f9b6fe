/*
 * Declares the git group's three subcommands and translates their flags into calls of the review
 * module. AddGitCommands attaches the specs; when a command runs, its Run function copies flag
 * values into plain arguments or an options struct and passes them on with the positional
 * arguments. Every name read in a Run function must match a flag declared in AddGitCommands.
 */
#include "quorin/cli/git_commands.h"

#include "quorin/cli/help.h"
#include "quorin/review/git_diff.h"
#include "quorin/review/git_land.h"
#include "quorin/review/git_patch.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"

namespace quorin::cli {
namespace {

// Refuses contradictory flags, then passes the first positional argument, or an empty string when
// there is none, as the start of the request.
void RunDiff(Invocation& inv) {
  // The two flags are tested differently: --create counts by its value, so --create=false does not
  // clash, while --update counts as soon as it is given, even with an empty value.
  if (inv.Bool("create") && inv.Changed("update")) {
    term::Errorln(inv.seams, {"Use either --create or --update flag."});
    term::Printf(inv.seams, HelpText(inv.command));
    inv.seams.exiter->Exit(kExitFailure);
  }
  // Whether --update was given travels beside its text, because the text alone cannot tell an
  // empty value from an absent flag.
  review::RunGitDiff(inv.seams, inv.args.empty() ? "" : inv.args.front(),
                     inv.String("head"), inv.Bool("create"),
                     inv.Changed("update"), inv.String("update"));
}

// Passes all positional arguments on unchecked; the revision named in the usage line is left for
// runPatch to interpret.
void RunPatch(Invocation& inv) {
  review::PatchOptions options;
  options.diff = inv.String("diff");
  options.nocommit = inv.Bool("nocommit");
  options.nobranch = inv.Bool("nobranch");
  options.force = inv.Bool("force");
  review::runPatch(inv.seams, inv.args, options);
}

// Fills landBranchData field by field. The flag names differ from some field names, as with
// --revision, which lands in revisionId, so a rename on one side does not carry over to the other.
void RunLand(Invocation& inv) {
  review::landBranchData data;
  data.onto = inv.String("onto");
  data.squash = inv.Bool("squash");
  data.revisionId = inv.String("revision");
  data.remote = inv.String("remote");
  data.merge = inv.Bool("merge");
  data.preview = inv.Bool("preview");
  data.keep_branch = inv.Bool("keep_branch");
  review::runLand(inv.seams, inv.args, data);
}

}  // namespace

void AddGitCommands(CommandSpec& git) {
  auto diff = MakeCommand(
      "diff", "Create or update a revision", RunDiff,
      "quorin git diff --create / quorin git diff --update [Revision_ID]");
  // The tabs and line break are part of the printed help: HelpText trims only the end of the text.
  diff->long_text =
      "Generate a Differential revision from local changes.In Git, quorin git "
      "diff sends all commits in a range for review. By default, this range "
      "is:\n\t\t(git merge-base origin/master HEAD..HEAD)";
  // The 0 in second place means no one-letter spelling; FlagUsages then indents the long name by
  // six spaces so that it lines up with flags that have one.
  diff->flags = {
      {"create", 0, FlagType::kBool, "false", "Force creating a new revision"},
      {"update", 0, FlagType::kString, "",
       "Force updating an existing revision. Specify revision id via "
       "--revision flag"},
      {"head", 0, FlagType::kString, "", "Specify the end of the commit range"},
  };
  git.Add(std::move(diff));

  // The use string holds more than the name: the help's usage line shows it whole, with the
  // argument, followed by [flags].
  auto patch = MakeCommand("patch [Revision_ID]", "Patch local revision",
                           RunPatch, "quorin git patch D1234");
  patch->long_text =
      "Apply the changes in a differential revision in your working copy.";
  // The boolean defaults are written as the text false, which the help treats as a zero default
  // and leaves out.
  patch->flags = {
      {"diff", 0, FlagType::kString, "",
       " Apply changes from a Differential diff. Normally you want touse "
       "--revision to get the most recent changes, but you can specifically "
       "apply an out-of-date diff or a diff which was never attached to a "
       "revision by using this flag."},
      {"nocommit", 0, FlagType::kBool, "false",
       "Normally under git, if the patch is successful, the changes are "
       "committed to the working copy. This flag prevents thecommit."},
      {"nobranch", 0, FlagType::kBool, "false",
       " Normally, a new branch (git) is created and then the patch is "
       "applied and committed in the new branch. This flag cherry-picks the "
       "resultant commit onto the original branch and deletes the temporary "
       "branch."},
      {"force", 0, FlagType::kBool, "false", "Do not run any sanity checks."},
  };
  git.Add(std::move(patch));

  // Takes the branch as a positional argument, shown only in the example; the use string is the
  // bare name.
  auto land = MakeCommand("land", "Land a branch", RunLand,
                          "quorin git land <branch_name>");
  land->long_text =
      "Publish an accepted revision after review. This command is the last "
      "step\nin the Standard Differential Pre-publish Code Review "
      "workflow.This "
      "command will\nmerge and push changes associated with an accepted "
      "revision which are\ncurrently sitting in ref, usually as the name of a "
      "local branch.";
  // Empty defaults mean the option was not chosen; RunLand hands the empty strings on and leaves
  // the choice of branch or remote to runLand.
  land->flags = {
      {"revision", 0, FlagType::kString, "",
       "Use the message from a specific revision, rather than inferring the "
       "revision based on branch content."},
      {"onto", 0, FlagType::kString, "", "To specify landing branch"},
      {"squash", 0, FlagType::kBool, "false",
       "Perform a --squash merge, not a --no-ff merge."},
      {"remote", 0, FlagType::kString, "",
       "Push to a remote other than the default ('origin' in git)."},
      {"merge", 0, FlagType::kBool, "false",
       "Perform a --no-ff merge, not a --squash merge."},
      {"preview", 0, FlagType::kBool, "false",
       "Prints the commits that would be landed. Does not actuallymodify or "
       "land the commits"},
      {"keep_branch", 0, FlagType::kBool, "false",
       "Keep the feature branch after pushing changes to the remote "
       "(bydefault, "
       "it is deleted)."},
  };
  git.Add(std::move(land));
}

}  // namespace quorin::cli

/*
 * Runs `quorin git patch` from end to end, one table row for each outcome under test. A revision
 * is sent from the first repository, the origin is cloned, an obstacle may be put into the clone,
 * and the command then runs with the clone as its current directory. The checks read the result
 * back through git: branch, index, HEAD, author and leftovers. The start commit has to be read
 * after the obstacle is in place and before the command runs, because later checks compare HEAD
 * with it.
 */
#include "quorin/review/git_patch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorin/review/test_review_loop.h"

namespace quorin::review {
namespace {

using test_support::FaultyGit;
using test_support::GitRun;
using test_support::kLoopOrigin;
using test_support::ReviewLoopTest;

// One run and the state it must leave behind. The rows fill these fields by position, so a new
// field belongs at the end with a default, as setup and fail have; anywhere else it would shift
// the values of the existing rows.
struct PatchCase {
  const char* name;
  std::vector<std::string> flags;
  // The revision's base is a commit that never reached the origin.
  bool base_missing;
  const char* input;  // answers to prompts
  int status;
  const char* printed;
  const char* branch_after;  // checked out afterwards
  bool committed;            // the change is a commit (else staged or none)
  // Describes the end state: a patch that went in and was then rolled back, as in commit_refused,
  // counts as false.
  bool applied;              // the change is in the working copy at all
  // "clash": the clone already holds a file2 of its own, so git refuses;
  // "untracked": likewise, but not yet added.
  const char* setup = "";
  const char* fail = "";  // git subcommand that fails, "" for none
};

class PatchEngine : public ReviewLoopTest,
                    public ::testing::WithParamInterface<PatchCase> {
 protected:
  // git in the second clone.
  GitRun Clone(std::vector<std::string> args) const {
    // -C is an option of git itself and must stand before the subcommand, so it goes to the front.
    // The vector is a copy, so the caller's list does not change.
    args.insert(args.begin(), {"-C", clone_.path() + "/c"});
    return repo_.Git(args);
  }
  quorin::testing::TempDir clone_;
};

TEST_P(PatchEngine, AppliesTheRevisionOrStopsWithoutChangingAnything) {
  const PatchCase& c = GetParam();
  std::string base = "HEAD~2";
  if (c.base_missing) {
    // Topic sits on a commit of its own that nobody else has.
    repo_.Git({"checkout", "-q", "-b", "local", "master"});
    // This commit becomes the base and so stays out of the diff: the clone can receive file3
    // without ever having local-only.
    repo_.Write("local-only", "l\n");
    repo_.Commit("Local only");
    // -B moves topic here even if a branch of that name exists, which leaves one commit above the
    // base and makes HEAD~1 the right base below.
    repo_.Git({"checkout", "-q", "-B", "topic"});
    repo_.Write("file3", "3\n");
    repo_.Commit("Change 3");
    base = "HEAD~1";
  }
  const std::string number = SendForReview("Patch me", base);
  ASSERT_FALSE(number.empty());
  const std::string patched_file = c.base_missing ? "file3" : "file2";

  ASSERT_EQ(repo_
                .Git({"-c", "core.sshCommand=" + ssh_, "clone", "-q",
                      kLoopOrigin, clone_.path() + "/c"})
                .status,
            0);
  // The -c given to git ahead of clone held for that one process only; later git runs in the clone
  // read the ssh command from its configuration.
  Clone({"config", "core.sshCommand", ssh_});
  const std::string setup = c.setup;
  if (setup == "clash" || setup == "untracked") {
    std::ofstream(clone_.path() + "/c/file2") << "mine\n";
  }
  if (setup == "clash") {
    Clone({"add", "file2"});
    Clone({"commit", "-q", "-m", "Mine"});
  }
  const std::string start = Line(Clone({"rev-parse", "HEAD"}));
  f_.seams().cwd = clone_.path() + "/c";
  f_.SetInput(c.input);
  FaultyGit git(f_.processes);
  git.fail = c.fail;
  // Swapped in after the setup, which makes commits of its own, so that the chosen subcommand
  // fails in the command under test. The seams keep a pointer, so `git` must outlive the run.
  f_.seams().processes = &git;
  std::vector<std::string> args = {"git", "patch", "D" + number};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  EXPECT_EQ(f_.RunQuorin(args), c.status) << f_.Out();
  EXPECT_TRUE(f_.Printed(c.printed)) << f_.Out();

  std::string branch_after = c.branch_after;
  // The table cannot know the revision's number, so the rows hold the prefix and the number is
  // added here.
  if (branch_after == "quorinpatch-D") branch_after += number;
  EXPECT_EQ(Line(Clone({"rev-parse", "--abbrev-ref", "HEAD"})), branch_after);
  // ":<path>" names the entry in the index, so this asks whether the file is staged or committed;
  // an untracked file2 lying in the directory does not count.
  const bool on_disk =
      Clone({"cat-file", "-e", ":" + patched_file}).status == 0;
  // A clashing file2 of the clone's own is in its index from the start.
  if (setup != "clash") {
    EXPECT_EQ(on_disk, c.applied);
  }
  const std::string head = Line(Clone({"rev-parse", "HEAD"}));
  if (c.committed) {
    // The author of the commit sent for review, not the onebox user.
    EXPECT_EQ(Line(Clone({"log", "-1", "--format=%an <%ae>|%s"})),
              "Test Author <author@example.test>|Patch me");
    // The parent must be the old HEAD: the command added one commit on top of it and did not move
    // or rewrite what was there.
    EXPECT_EQ(Line(Clone({"rev-parse", "HEAD~1"})), start);
    EXPECT_EQ(Clone({"status", "--porcelain"}).out, "");
    // Equal trees prove that the whole content arrived, not just the patched file. With a missing
    // base they must differ, since topic also holds local-only, which the clone never gets.
    if (!c.base_missing) {
      EXPECT_EQ(Line(Clone({"rev-parse", "HEAD^{tree}"})),
                Line(repo_.Git({"rev-parse", "topic^{tree}"})));
    }
  } else {
    // Covers --nocommit as well as the runs that stop: in both HEAD has to stay where it was.
    EXPECT_EQ(head, start);
  }
  if (c.applied && !c.committed) {
    // Staged, not committed.
    EXPECT_NE(Clone({"diff", "--cached", "--name-only"}).out.find(patched_file),
              std::string::npos);
  }
  if (!c.applied) {
    // A stopped run must leave the user's own untracked file2 in place and add nothing to it. In
    // the clash case file2 is committed, so the status is empty there too.
    EXPECT_EQ(Clone({"status", "--porcelain", "--untracked-files=all"}).out,
              setup == "untracked" ? "?? file2\n" : "");
  }
  // Picks the runs that git itself stopped. A declined prompt has neither setup nor fail set, and
  // the submodule failure ends with status 0, so both stay out.
  if (c.status != 0 && (*c.setup || *c.fail)) {
    // Nothing of the run is left: no patch branch, no half-applied files.
    EXPECT_EQ(Clone({"branch", "--list", "quorinpatch-*"}).out, "");
    EXPECT_TRUE(f_.Printed("Restoring local state")) << f_.Out();
  }
}

// The base_missing rows differ in how the question is settled: "n" stops the run, "y" goes on, and
// --force needs no input. Of the two failing subcommands, commit undoes the patch, while submodule
// only leads to a warning and keeps the commit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchEngine,
    ::testing::Values(
        PatchCase{"new_branch",
                  {},
                  false,
                  "",
                  0,
                  "PATCH SUCCESSFUL",
                  "quorinpatch-D",
                  true,
                  true},
        PatchCase{"nocommit",
                  {"--nocommit"},
                  false,
                  "",
                  0,
                  "Created and checked out branch :  quorinpatch-D",
                  "quorinpatch-D",
                  false,
                  true},
        PatchCase{"nobranch",
                  {"--nobranch"},
                  false,
                  "",
                  0,
                  "PATCH SUCCESSFUL",
                  "master",
                  true,
                  true},
        PatchCase{"base_missing_refused",
                  {},
                  true,
                  "n\n",
                  1,
                  "User aborted the workflow",
                  "master",
                  false,
                  false},
        PatchCase{"base_missing_accepted",
                  {},
                  true,
                  "y\n",
                  0,
                  "but the commit is nowhere in the working copy. Try to "
                  "apply it against the current working copy state?",
                  "quorinpatch-D",
                  true,
                  true},
        // git's own reason shows, and the user is put back.
        PatchCase{"refused_on_the_patch_branch",
                  {},
                  false,
                  "y\n",
                  1,
                  "error: file2: already exists in working directory",
                  "master",
                  false,
                  false,
                  "untracked"},
        PatchCase{"refused_without_a_branch",
                  {"--nobranch", "--nocommit"},
                  false,
                  "",
                  1,
                  "error: file2: already exists in index",
                  "master",
                  false,
                  false,
                  "clash"},
        PatchCase{"commit_refused",
                  {},
                  false,
                  "",
                  1,
                  "ERROR : The patch applied but git did not commit it, so "
                  "nothing was committed: exit status 1: refused by the test",
                  "master",
                  false,
                  false,
                  "",
                  "commit"},
        PatchCase{"submodules_unreachable",
                  {},
                  false,
                  "",
                  0,
                  "WARNING : The patch is applied, but its submodules were not "
                  "updated:",
                  "quorinpatch-D",
                  true,
                  true,
                  "",
                  "submodule"},
        PatchCase{"base_missing_forced",
                  {"--force"},
                  true,
                  "",
                  0,
                  "PATCH SUCCESSFUL",
                  "quorinpatch-D",
                  true,
                  true}),
    [](const ::testing::TestParamInfo<PatchCase>& param) {
      // googletest builds the test's name from this, so row names must be unique and use only
      // letters, digits and underscores.
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace quorin::review

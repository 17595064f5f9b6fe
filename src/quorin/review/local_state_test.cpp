#include "quorin/review/local_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorin/review/test_git_repo.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::GitAuthorEnv;
using test_support::GitRun;
using test_support::TestGitRepo;

// A clone-like repository whose origin is a bare repository on disk: main
// tracks origin/main; "feature" holds two commits on top of main and tracks
// nothing. Land() plays the landing: one squashed commit of the feature on
// top of origin/main, pushed, with HEAD left detached on it.
class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bare_ = remote_dir_.path() + "/origin.git";
    repo_.Git({"init", "-q", "--bare", bare_});
    repo_.Write("f", "0\n");
    repo_.Commit("root");
    repo_.Git({"remote", "add", "origin", bare_});
    repo_.Git({"push", "-q", "-u", "origin", "main"});
    repo_.Git({"checkout", "-q", "-b", "feature"});
    repo_.Write("f", "1\n");
    repo_.Commit("one");
    repo_.Write("g", "2\n");
    repo_.Commit("two");
    f_.seams().cwd = repo_.Path();
  }

  std::string Hash(const std::string& rev) {
    GitRun run = repo_.Git({"rev-parse", "--verify", "-q", rev});
    return run.status == 0 ? run.out.substr(0, 40) : "";
  }
  std::string Current() {
    std::string out = repo_.Git({"rev-parse", "--abbrev-ref", "HEAD"}).out;
    return out.substr(0, out.size() - 1);
  }
  // Squashes `branch` onto origin/main, pushes it and leaves HEAD detached
  // there, as a landing does before it reconciles.
  std::string Land(const std::string& branch) {
    repo_.Git({"checkout", "-q", "--detach", "origin/main"});
    repo_.Git({"merge", "-q", "--squash", branch});
    repo_.Git({"commit", "-q", "-m", "landed"});
    std::string merged = Hash("HEAD");
    repo_.Git({"push", "-q", "origin", merged + ":main"});
    repo_.Git({"fetch", "-q", "origin"});
    return merged;
  }
  LandedState Landed(const std::string& source, const std::string& onto,
                     const LocalState& saved, const std::string& merged) {
    return {source, onto, "origin/" + onto, merged, saved};
  }
  void Track(const std::string& branch, const std::string& remote,
             const std::string& merge) {
    repo_.Git({"config", "branch." + branch + ".remote", remote});
    repo_.Git({"config", "branch." + branch + ".merge", "refs/heads/" + merge});
  }

  GitAuthorEnv author_;  // before anything that commits
  quorin::testing::TempDir remote_dir_;
  std::string bare_;
  TestGitRepo repo_;
  FakeSeams f_;
};

TEST_F(LocalStateTest, SaveRecordsTheBranchOrADetachedHeadAndRestoreReturns) {
  LocalState onBranch = saveLocalState(f_.seams());
  EXPECT_EQ(onBranch.at("localRef"), "feature");
  EXPECT_EQ(onBranch.at("localCommit"), Hash("feature"));

  // Moving and rewinding the branch is undone by restoring.
  const std::string tip = Hash("feature");
  repo_.Git({"reset", "-q", "--hard", "main"});
  repo_.Git({"checkout", "-q", "--detach", "main"});
  restoreLocalState(f_.seams(), onBranch);
  EXPECT_EQ(Current(), "feature");
  EXPECT_EQ(Hash("HEAD"), tip);

  repo_.Git({"checkout", "-q", "--detach", "feature~1"});
  LocalState detached = saveLocalState(f_.seams());
  EXPECT_EQ(detached.at("localRef"), "");
  EXPECT_EQ(detached.at("localCommit"), Hash("feature~1"));
}

TEST_F(LocalStateTest, RestoringAGoneBranchEndsTheRun) {
  LocalState saved = {{"localRef", "no-such-branch"},
                      {"localCommit", Hash("HEAD")}};
  EXPECT_EQ(f_.RunToExit([&] { restoreLocalState(f_.seams(), saved); }), 1);
  EXPECT_TRUE(f_.Printed("Restoring local state failed"));
}

TEST_F(LocalStateTest, ARunStartedElsewhereGoesBackToWhereItStarted) {
  repo_.Git({"checkout", "-q", "--detach", "main"});
  const std::string start = Hash("HEAD");
  LocalState saved = saveLocalState(f_.seams());
  std::string merged = Land("feature");
  reconcileLocalState(f_.seams(), Landed("feature", "main", saved, merged));
  EXPECT_TRUE(f_.Printed("RESTORE : Switching backto  \n"));
  EXPECT_EQ(Current(), "HEAD");
  EXPECT_EQ(Hash("HEAD"), start);

  repo_.Git({"checkout", "-q", "main"});
  saved = saveLocalState(f_.seams());
  merged = Land("feature");
  reconcileLocalState(f_.seams(), Landed("feature", "main", saved, merged));
  EXPECT_TRUE(f_.Printed("RESTORE : Switching backto  main\n"));
  EXPECT_EQ(Current(), "main");
}

// The landed commit adds 2,000 files: pulling brings them all in.
TEST_F(LocalStateTest, AnUntrackedFeatureLeavesTheTargetCheckedOutAndPulled) {
  for (int i = 0; i < 2000; ++i) {
    repo_.Write("many/file" + std::to_string(i) + ".txt",
                std::to_string(i) + "\n");
  }
  repo_.Commit("many");
  LocalState saved = saveLocalState(f_.seams());
  std::string merged = Land("feature");
  ASSERT_NE(Hash("main"), merged);
  reconcileLocalState(f_.seams(), Landed("feature", "main", saved, merged));
  EXPECT_TRUE(f_.Printed(
      "UPDATE : Local main tracks target remote origin/main, checking out and "
      "pulling changes.\nPULL : Checking out and pulling main\n"));
  EXPECT_EQ(Current(), "main");
  EXPECT_EQ(Hash("main"), merged);
  EXPECT_TRUE(std::filesystem::exists(repo_.Path() + "/many/file1999.txt"));
  // The feature branch itself is left as it was.
  EXPECT_NE(Hash("feature"), "");
}

TEST_F(LocalStateTest, LandingOntoTheSameNameResetsTheUnsquashedBranch) {
  // "work" tracks origin/work and carries the two unsquashed commits.
  repo_.Git({"push", "-q", "origin", "main:work"});
  repo_.Git({"fetch", "-q", "origin"});
  repo_.Git({"checkout", "-q", "-b", "work", "feature"});
  Track("work", "origin", "work");
  LocalState saved = saveLocalState(f_.seams());
  repo_.Git({"checkout", "-q", "--detach", "origin/work"});
  repo_.Git({"merge", "-q", "--squash", "work"});
  repo_.Git({"commit", "-q", "-m", "landed"});
  std::string merged = Hash("HEAD");
  repo_.Git({"push", "-q", "origin", merged + ":work"});
  repo_.Git({"fetch", "-q", "origin"});
  reconcileLocalState(f_.seams(), Landed("work", "work", saved, merged));
  EXPECT_TRUE(
      f_.Printed("Local work landed into remote origin/work, resetting "
                 "local branch to remote state\n"));
  EXPECT_EQ(Current(), "work");
  EXPECT_EQ(Hash("work"), merged);
}

TEST_F(LocalStateTest, TheTargetIsLeftAloneWhenItCannotBeFollowedSafely) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string onto;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing target", [] {}, "nope",
       "UPDATE : Local branch nope does not exist, staying on detached "
       "HEAD.\n"},
      {"not connected",
       [&] {
         repo_.Git({"branch", "--unset-upstream", "main"});
       },
       "main",
       "UPDATE : Local branch main is not connected to a remote, staying on, "
       "detached HEAD\n"},
      {"cycle",
       [&] {
         repo_.Git({"branch", "loop", "main"});
         Track("main", ".", "loop");
         Track("loop", ".", "main");
       },
       "main",
       "LOCAL CYCLE : Local branch main tracks an upstream but following it "
       "leads to a local cycle, staying on detached HEAD.\n"},
      {"other remote branch",
       [&] {
         repo_.Git({"push", "-q", "origin", "main:release"});
         repo_.Git({"fetch", "-q", "origin"});
         Track("main", "origin", "release");
       },
       "main",
       "Local branch main is connected to a remote origin/release other than, "
       "the target remote origin/main, staying on detached HEAD.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_.Git({"checkout", "-q", "-f", "feature"});
    Track("main", "origin", "main");
    c.arrange();
    LocalState saved = saveLocalState(f_.seams());
    std::string merged = Land("feature");
    const std::string before = Hash("main");
    reconcileLocalState(f_.seams(), Landed("feature", c.onto, saved, merged));
    EXPECT_TRUE(f_.Printed(c.expected)) << f_.Out();
    EXPECT_EQ(Current(), "HEAD");
    EXPECT_EQ(Hash("main"), before);
  }
}

TEST_F(LocalStateTest, AnAheadTargetIsCheckedOutButNotPulled) {
  repo_.Git({"checkout", "-q", "main"});
  repo_.Write("local-only", "x\n");
  repo_.Commit("local work on main");
  const std::string mainTip = Hash("main");
  repo_.Git({"checkout", "-q", "feature"});
  LocalState saved = saveLocalState(f_.seams());
  std::string merged = Land("feature");
  reconcileLocalState(f_.seams(), Landed("feature", "main", saved, merged));
  EXPECT_TRUE(f_.Printed(
      "UPDATE : Local main is ahead of remote origin/main. Checking out main "
      "but not pulling changes\nCHECKOUT : Checking  out main\n"));
  EXPECT_EQ(Current(), "main");
  EXPECT_EQ(Hash("main"), mainTip);
}

}  // namespace
}  // namespace quorin::review

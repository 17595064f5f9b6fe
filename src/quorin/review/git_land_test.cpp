/*
 * Runs `quorin git land` against a working copy with an origin and checks what is left in both.
 * The main test is driven by a table, where a case gives the flags, the set-up, a git subcommand
 * to break and the expected end state. The test has a revision accepted, prepares the branches,
 * notes their commits, lands through a git runner that can fail, and compares the result with the
 * notes. The notes must be taken before the run, since a landed topic is deleted. A second test
 * covers the origin's default branch as target.
 */
#include "quorin/review/git_land.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorin/review/test_review_loop.h"

namespace quorin::review {
namespace {

using test_support::FaultyGit;
using test_support::GitRun;
using test_support::ReviewLoopTest;

// What a landing leaves behind.
struct LandCase {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> flags;
  // Before the run: "upstream-release" makes topic track origin/release;
  // "conflict" moves the origin's master on with a change that clashes.
  const char* setup;
  const char* fail;  // git subcommand that fails, "" for none
  // Works together with fail: true makes that subcommand run out of time instead of being refused,
  // which leads to a different message.
  bool time_out;
  // Expected exit status. It does not tell by itself whether something landed: preview ends with 0
  // and leaves the origin alone.
  int status;
  const char* printed;
  const char* landed_on;  // origin branch that got the commit, "" for none
  // 1 for a squash, 2 for --merge. It is not looked at when landed_on is "".
  int parents;            // of the landed commit
  bool topic_kept;
  const char* head_after;  // the branch checked out afterwards; "" any
  // This field and input have defaults so that cases without a build can leave them off the end of
  // their initializer.
  const char* build = "";  // the active diff's build status; "" none
  // "\n" is a bare Enter and "" is no answer at all. With a failed build, both are expected to
  // count as a no.
  const char* input = "";  // answers to the questions
};

class LandEngine : public ReviewLoopTest,
                   public ::testing::WithParamInterface<LandCase> {};

TEST_P(LandEngine, LandsOrEndsWithTheCommitsOnABranch) {
  const LandCase& c = GetParam();
  const std::string number = SendForReview("Land two files");
  ASSERT_FALSE(number.empty());
  Accept(number);
  // A release branch on the origin, one commit ahead of master.
  repo_.Git({"checkout", "-q", "-b", "release", "master"});
  repo_.Write("RELEASE", "r\n");
  repo_.Commit("Release");
  // The release branch is to exist on the origin alone, so the local one is deleted after the
  // push. The checkout of topic comes first because git does not delete the branch that is checked
  // out, and -D is needed because topic does not contain the release commit.
  repo_.Git({"push", "-q", "origin", "release"});
  repo_.Git({"checkout", "-q", "topic"});
  repo_.Git({"branch", "-q", "-D", "release"});
  const std::string setup = c.setup;
  if (setup == "upstream-release") {
    // An upstream can be set only to a remote-tracking branch that is known locally, hence the
    // fetch first.
    repo_.Git({"fetch", "-q", "origin"});
    repo_.Git({"branch", "-q", "--set-upstream-to", "origin/release"});
  } else if (setup == "conflict") {
    // Someone else's change to file1 reaches master first.
    repo_.Git({"checkout", "-q", "master"});
    // The topic brings a file1 of its own, so the two versions cannot be merged without a
    // conflict.
    repo_.Write("file1", "theirs\n");
    repo_.Commit("Theirs");
    repo_.Git({"push", "-q", "origin", "master"});
    // Local master steps back again, so the clashing commit is on the origin's master and not on
    // the local one.
    repo_.Git({"reset", "-q", "--hard", "HEAD~1"});
    repo_.Git({"checkout", "-q", "topic"});
  }
  // Taken after the set-up and before the run. In the conflict case master_before is therefore
  // already the "Theirs" commit, and the landing must leave it there.
  const std::string head = Line(repo_.Git({"rev-parse", "topic"}));
  const std::string head_tree = Line(repo_.Git({"rev-parse", "topic^{tree}"}));
  const std::string head_author =
      Line(repo_.Git({"log", "-1", "--format=%an <%ae> %ad", "topic"}));
  const std::string master_before = Line(Bare({"rev-parse", "master"}));
  const std::string release_before = Line(Bare({"rev-parse", "release"}));

  if (*c.build) {
    const std::vector<DiffResult> found =
        differentialQueryApi(f_.seams(), {{"ids[]", number}});
    // The build status is attached to the active diff, so the query has to find exactly this one
    // revision before its PHID is used.
    ASSERT_EQ(found.size(), 1u);
    callMethod(f_.seams(), "onebox.buildable.setstatus",
               {{"objectPHID", found[0].activeDiffPHID}, {"status", c.build}});
  }
  f_.SetInput(c.input);
  // Wraps the fixture's own process runner and is installed only now, so that the set-up is
  // finished before a failure is planned.
  FaultyGit git(f_.processes);
  git.fail = c.fail;
  git.time_out = c.time_out;
  f_.seams().processes = &git;
  // The 7 seconds show up in the messages that the timed-out cases expect, so the two must be
  // changed together.
  f_.environ.values["VELMORA_GIT_NETWORK_TIMEOUT_S"] = "7";
  std::vector<std::string> args = {"git", "land", "--revision", "D" + number};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  EXPECT_EQ(f_.RunQuorin(args), c.status) << f_.Out();
  EXPECT_TRUE(f_.Printed(c.printed)) << f_.Out();

  const std::string landed_on = c.landed_on;
  // Both origin branches are checked in every case: the target must have moved by one commit, and
  // the other must not have moved. With landed_on "" neither may move.
  for (const std::string branch : {"master", "release"}) {
    const std::string before =
        branch == "master" ? master_before : release_before;
    const std::string now = Line(Bare({"rev-parse", branch}));
    if (branch != landed_on) {
      EXPECT_EQ(now, before) << branch;
      continue;
    }
    // ~1 follows the first parent, so this holds for a squash and for a merge alike: the old tip
    // is the first parent of the new commit, and nothing else came in between.
    EXPECT_EQ(Line(Bare({"rev-parse", now + "~1"})), before);
    const std::string parents = Line(Bare({"log", "-1", "--format=%P", now}));
    // %P prints the parent hashes separated by blanks, so a merge gives one blank and 1 + 1 = 2
    // parents, while a squash gives 0 + 1 = 1.
    EXPECT_EQ(
        static_cast<int>(std::count(parents.begin(), parents.end(), ' ')) + 1,
        c.parents)
        << parents;
    // Compares the author date, not the commit date, which belongs to the landing itself.
    EXPECT_EQ(Line(Bare({"log", "-1", "--format=%an <%ae> %ad", now})),
              head_author);
    EXPECT_EQ(Line(Bare({"log", "-1", "--format=%s", now})), "Land two files");
    // Every file of the topic arrived.
    for (const char* file : {"file1", "file2"}) {
      EXPECT_EQ(Bare({"cat-file", "-e", now + ":" + file}).status, 0) << file;
    }
    // Master had nothing that topic lacked, so the landed tree must equal the topic's tree. On
    // release it would differ by the RELEASE file, so there the check of the two files has to do.
    if (branch == "master") {
      EXPECT_EQ(Line(Bare({"rev-parse", now + "^{tree}"})), head_tree);
    }
  }
  // The user's commits stay on topic unless it landed and may go.
  const GitRun topic = repo_.Git({"rev-parse", "--verify", "-q", "topic"});
  if (c.topic_kept) {
    EXPECT_EQ(Line(topic), head);
  } else {
    // With --verify -q, rev-parse fails quietly when the branch is gone, and that is the expected
    // end here.
    EXPECT_NE(topic.status, 0);
  }
  if (*c.head_after) {
    EXPECT_EQ(Line(repo_.Git({"rev-parse", "--abbrev-ref", "HEAD"})),
              c.head_after);
  }
  // Holds for failed runs as well: no staged, changed or untracked files may be left, not even
  // after a conflict.
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).out, "");
}

// Cases that stop early expect an unmoved origin, and topic kept and checked out. The passed_build
// case gives no input yet must land, while failed_build_no_input ends with 1, so a passed build
// must not depend on an answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, LandEngine,
    ::testing::Values(
        LandCase{"squash",
                 {},
                 "",
                 "",
                 false,
                 0,
                 "DONE : Landed changes.",
                 "master",
                 1,
                 false,
                 ""},
        LandCase{"merge",
                 {"--merge"},
                 "",
                 "",
                 false,
                 0,
                 "DONE : Landed changes.",
                 "master",
                 2,
                 false,
                 ""},
        LandCase{"keep_branch",
                 {"--keep_branch"},
                 "",
                 "",
                 false,
                 0,
                 "Keeping local branch",
                 "master",
                 1,
                 true,
                 ""},
        LandCase{"onto_flag",
                 {"--onto", "release"},
                 "",
                 "",
                 false,
                 0,
                 "TARGET : Landing onto release , selected by the --onto flag",
                 "release",
                 1,
                 false,
                 ""},
        LandCase{"onto_by_tracking",
                 {},
                 "upstream-release",
                 "",
                 false,
                 0,
                 "TARGET : Landing onto  release  selected by following "
                 "tracking branches upstream to the closest remote.",
                 "release",
                 1,
                 true,  // it tracks the target, so it is pulled and stays
                 ""},
        LandCase{"push_refused",
                 {},
                 "",
                 "push",
                 false,
                 1,
                 "Push failed! Fix the error and Run `quorin git land` again",
                 "",
                 0,
                 true,
                 "topic"},
        LandCase{"push_timed_out",
                 {},
                 "",
                 "push",
                 true,
                 1,
                 "Remote origin (ssh://git@git.onebox.test/team/r.git) did "
                 "not answer within 7 s while pushing the landed commit to "
                 "master; git push was stopped",
                 "",
                 0,
                 true,
                 "topic"},
        LandCase{"fetch_timed_out",
                 {},
                 "",
                 "fetch",
                 true,
                 1,
                 "Fetch failed! Fix error and run `quorin git land` again "
                 "Remote origin (ssh://git@git.onebox.test/team/r.git) did "
                 "not answer within 7 s while fetching master",
                 "",
                 0,
                 true,
                 "topic"},
        LandCase{"conflict",
                 {},
                 "conflict",
                 "",
                 false,
                 1,
                 "Local topic didnt merge cleanly into origin/master.",
                 "",
                 0,
                 true,
                 "topic"},
        // Landing over a build that failed or still runs needs a yes.
        LandCase{"failed_build_enter",
                 {},
                 "",
                 "",
                 false,
                 1,
                 "Land revision anyway, despite failure? [yes/No]",
                 "",
                 0,
                 true,
                 "topic",
                 "failed",
                 "\n"},
        LandCase{"failed_build_no_input",
                 {},
                 "",
                 "",
                 false,
                 1,
                 "Land revision anyway, despite failure? [yes/No]",
                 "",
                 0,
                 true,
                 "topic",
                 "failed",
                 ""},
        LandCase{"running_build_enter",
                 {},
                 "",
                 "",
                 false,
                 1,
                 "Land revision anyway, despite ongoing build? [yes/No]",
                 "",
                 0,
                 true,
                 "topic",
                 "building",
                 "\n"},
        LandCase{"failed_build_yes",
                 {},
                 "",
                 "",
                 false,
                 0,
                 "DONE : Landed changes.",
                 "master",
                 1,
                 false,
                 "",
                 "failed",
                 "y\n"},
        LandCase{"passed_build",
                 {},
                 "",
                 "",
                 false,
                 0,
                 "BUILDS PASSED",
                 "master",
                 1,
                 false,
                 "",
                 "passed",
                 ""},
        LandCase{"preview",
                 {"--preview"},
                 "",
                 "",
                 false,
                 0,
                 "PREVIEW : Completed preview of operation.",
                 "",
                 0,
                 true,
                 "topic"}),
    [](const ::testing::TestParamInfo<LandCase>& param) {
      // Without this function the tests would be numbered instead of carrying the case names.
      return std::string(param.param.name);
    });

class LandDefaultTarget : public ReviewLoopTest {};

// An origin whose default branch is main: without --onto the landing goes
// there, as the origin's HEAD says, not to a master it may not have.
TEST_F(LandDefaultTarget, FollowsTheOriginsHead) {
  const std::string number = SendForReview("Land on main");
  ASSERT_FALSE(number.empty());
  Accept(number);
  // Main starts at the same commit as master, so the two differ only in which one the landing
  // moves.
  Bare({"branch", "main", "master"});
  repo_.Git({"fetch", "-q", "origin"});
  // Writes by hand the symbolic ref that a clone records for the origin's default branch. The
  // fetch before it provides the origin/main it points to.
  repo_.Git(
      {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  const std::string master_before = Line(Bare({"rev-parse", "master"}));
  EXPECT_EQ(f_.RunQuorin({"git", "land", "--revision", "D" + number}), 0)
      << f_.Out();
  EXPECT_TRUE(
      f_.Printed("TARGET : Landing onto main, the default branch of origin."))
      << f_.Out();
  // The subject on main alone would not show that master was left out, so its old commit is
  // compared too.
  EXPECT_EQ(Line(Bare({"rev-parse", "master"})), master_before);
  EXPECT_EQ(Line(Bare({"log", "-1", "--format=%s", "main"})), "Land on main");
}

}  // namespace
}  // namespace quorin::review

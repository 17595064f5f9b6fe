/*
 * Checks which commit buildBaseCommit picks as the start of the range, mostly against real git
 * repositories, with FakeSeams giving the typed input and capturing the output. BaseCommitTest
 * builds a small history, and a table of cases runs the stored target and the prompts through it;
 * the other tests cover named starts, folder modes and repositories with one commit or none. An
 * information object carries the state of one run, so a test that needs a later run makes a new
 * one with infoPhab. Input and stored files must be in place before the base is resolved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quorin/review/git_exec.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/review/working_copy.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeProcessRunner;
using quorin::testing::FakeSeams;
using test_support::TestGitRepo;

// Spelled out again here so that a change to the prompt's wording fails a test. It includes the
// bracketed default and the final newline, so it matches only while the default is origin/master.
constexpr char kExplanation[] =
    "You're running a command which operates on a range of revisions "
    "(usually, from some\nrevision to HEAD) but have not specified the "
    "revision that should determine the start of the range.\nYou must specify "
    "a relative commit explicitly when you invoke a command (e.g., quorin git "
    "diff HEAD^,\nnot just quorin git diff) or select a default for this "
    "working copy.\nIn most cases, the best default is 'origin/master'. You "
    "can also select 'HEAD^ to preserve the old\nbehavior, or some other "
    "remote or branch. But you almost certainly want to select "
    "'origin/master'.\nTechnically: the merge-base of the selected revision "
    "and HEAD are used to determine the commit range.\nWhat default do you "
    "want to use? [origin/master]\n";

// Only the start of the prompt, as the target's name follows it.
constexpr char kNonDefaultStart[] =
    "You are running diff against non-default relative target ";

// The search resumes one character after each match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// main: one - two - three - four (HEAD); develop at "one", origin/master at
// "three", feature branches off "two" with one commit of its own.
class BaseCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"one", "two", "three", "four"}) {
      repo_.Write("f", name);
      repo_.Commit(std::string(name) + " commit");
      // The side branch is made while "two" is the newest commit, and main is checked out again
      // before "three". The merge-base of feature and main is therefore "two".
      if (std::string(name) == "two") {
        repo_.Git({"branch", "feature"});
        repo_.Git({"checkout", "-q", "feature"});
        repo_.Write("g", "side");
        repo_.Commit("side commit");
        repo_.Git({"checkout", "-q", "main"});
      }
    }
    // HEAD is "four" by now, so HEAD~3 is "one" and HEAD~1 is "three". update-ref writes the
    // remote-tracking ref directly, so no remote is needed.
    repo_.Git({"branch", "develop", "HEAD~3"});
    repo_.Git({"update-ref", "refs/remotes/origin/master", "HEAD~1"});
    // Running from a subfolder shows that the target is stored under the repository's root and not
    // under the current directory.
    f_.seams().cwd = repo_.Path() + "/sub";
    std::filesystem::create_directories(f_.seams().cwd);
  }

  // Keeps the 40 hex digits of the hash and drops the newline that git prints after them.
  std::string Hash(const std::string& rev) {
    return repo_.Git({"rev-parse", rev}).out.substr(0, 40);
  }
  std::string TargetPath() const {
    return repo_.Path() + "/.git/velmora/default-relative-commit";
  }
  // Returns the bytes as they are, newline included, so a case can tell an untouched "develop\n"
  // from a rewritten "develop".
  std::optional<std::string> StoredTarget() const {
    auto data = util::ReadFile(TargetPath());
    if (!data.ok()) return std::nullopt;
    return data.value();
  }
  // Writes the file directly, past the check on typed names, so a test can store a name that is no
  // commit.
  void Store(const std::string& target) {
    std::filesystem::create_directories(repo_.Path() + "/.git/velmora");
    std::ofstream(TargetPath()) << target;
  }
  // Resolves the base with no start named; the exit status, -1 if none.
  int Resolve(information& info) {
    return f_.RunToExit([&] { buildBaseCommit(f_.seams(), info, ""); });
  }

  TestGitRepo repo_;
  FakeSeams f_;
};

// One run of the prompt. `stored` is nullopt when there is no file yet, which is different from an
// empty file, and `explains` expects the long first-run text.
struct TargetCase {
  const char* name;
  std::optional<std::string> stored;  // the file before the run
  std::string input;
  std::string target_after;  // the file after the run
  std::string base_rev;      // merge-base expected, as a revision
  bool explains;
  bool confirms;  // the non-default prompt
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of its
// raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RelativeTargetTest : public BaseCommitTest,
                           public ::testing::WithParamInterface<TargetCase> {};

TEST_P(RelativeTargetTest, PromptsStoresAndResolves) {
  const TargetCase& c = GetParam();
  if (c.stored) Store(*c.stored);
  f_.SetInput(c.input);
  information info = infoPhab(f_.seams());
  ASSERT_EQ(Resolve(info), -1) << f_.Out();
  EXPECT_EQ(info.BaseCommit(), Hash(c.base_rev));
  EXPECT_EQ(StoredTarget(), c.target_after);
  EXPECT_EQ(Count(f_.Out(), kExplanation), c.explains ? 1u : 0u) << f_.Out();
  EXPECT_EQ(Count(f_.Out(), kNonDefaultStart), c.confirms ? 1u : 0u)
      << f_.Out();
  // The flag must be set exactly when one of the two prompts appeared, since it is what holds back
  // a second one.
  EXPECT_EQ(info.run.flag, c.explains || c.confirms);
}

// The base is the merge-base with HEAD, not the target itself: "feature" has its own commit on top
// of "two", so its case expects HEAD~2. The function at the end turns each name into part of the
// test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeTargetTest,
    ::testing::Values(
        TargetCase{"first_run_enter", std::nullopt, "\n", "origin/master",
                   "HEAD~1", true, false},
        TargetCase{"first_run_blanks_only", std::nullopt, "   \n",
                   "origin/master", "HEAD~1", true, false},
        TargetCase{"first_run_input_ended", std::nullopt, "", "origin/master",
                   "HEAD~1", true, false},
        TargetCase{"first_run_develop", std::nullopt, "develop\n", "develop",
                   "develop", true, false},
        TargetCase{"stored_default", "origin/master", "", "origin/master",
                   "HEAD~1", false, false},
        TargetCase{"stored_develop_enter", "develop", "\n", "develop",
                   "develop", false, true},
        TargetCase{"stored_develop_newline", "develop\n", "\n", "develop\n",
                   "develop", false, true},
        TargetCase{"stored_develop_switch_back", "develop", "origin/master\n",
                   "origin/master", "HEAD~1", false, true},
        TargetCase{"stored_develop_to_feature", "develop", "feature\n",
                   "feature", "HEAD~2", false, true},
        // A name that is no commit is asked again, not stored.
        TargetCase{"first_run_typo_then_develop", std::nullopt,
                   "devleop\ndevelop\n", "develop", "develop", true, false},
        TargetCase{"first_run_typo_then_enter", std::nullopt,
                   "orgin/master\n\n", "origin/master", "HEAD~1", true, false},
        TargetCase{"stored_develop_typo_then_enter", "develop", "featuer\n\n",
                   "develop", "develop", false, true}),
    [](const ::testing::TestParamInfo<TargetCase>& i) { return i.param.name; });

TEST_F(BaseCommitTest, PromptsAtMostOncePerRun) {
  f_.SetInput("develop\n");
  information info = infoPhab(f_.seams());
  ASSERT_EQ(Resolve(info), -1) << f_.Out();
  // Clears the first result so the second call has to supply it again. By then "develop" is stored
  // and is not the default, so only the run's flag prevents a confirmation.
  info.workingCopy.erase("resolvedBaseCommit");
  ASSERT_EQ(Resolve(info), -1) << f_.Out();
  EXPECT_EQ(Count(f_.Out(), kExplanation), 1u);
  EXPECT_EQ(Count(f_.Out(), kNonDefaultStart), 0u) << f_.Out();

  // A later run asks once, however often it resolves.
  FakeSeams later;
  later.seams().cwd = repo_.Path();
  // Two lines are ready, so a wrongly repeated prompt would find an answer and show up as extra
  // output in the exact comparison below.
  later.SetInput("\n\n");
  information next = infoPhab(later.seams());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        later.RunToExit([&] { buildBaseCommit(later.seams(), next, ""); }), -1)
        << later.Out();
  }
  EXPECT_EQ(later.Out(),
            std::string(kNonDefaultStart) +
                "develop. Hit enter to continue. To change relative target, "
                "provide its name. Use origin/master to switch to default "
                "relative target.\n");
}

TEST_F(BaseCommitTest, MetadataFolderFollowsTheUmask) {
  // Makes sure that the run creates the folder itself, so the mode checked below comes from the
  // code under test.
  std::filesystem::remove_all(repo_.Path() + "/.git/velmora");
  // The umask can be read only by setting it, so it is set to zero and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  f_.SetInput("\n");
  information info = infoPhab(f_.seams());
  ASSERT_EQ(Resolve(info), -1) << f_.Out();
  struct stat st;
  ASSERT_EQ(::stat((repo_.Path() + "/.git/velmora").c_str(), &st), 0);
  // The mask 07777 drops the file type bits. A umask of 022 gives 0777 & ~022, which is 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
}

TEST_F(BaseCommitTest, TargetThatIsNotACommitEnds) {
  // The name differs from the default, so the run first asks for confirmation. Enter keeps it, and
  // the check of the object's type then ends the run.
  Store("devleop");
  f_.SetInput("\n");
  information info = infoPhab(f_.seams());
  EXPECT_EQ(Resolve(info), 1);
  const std::string out = f_.Out();
  // Skips the confirmation prompt printed earlier. If "ERROR" were missing, substr would throw and
  // the test would fail.
  EXPECT_EQ(out.substr(out.find("ERROR")),
            "ERROR\n COMMAND : git cat-file -t devleop\nThe default base of "
            "this working copy, 'devleop', names no commit. Name the base for "
            "this run (quorin git diff <commit>), or change the default in " +
                repo_.Path() +
                "/.git/velmora/default-relative-commit (delete the file to be "
                "asked again).\n");
}

TEST_F(BaseCommitTest, TypoIsNamedAndAskedAgain) {
  // The first line is refused as a typo; the empty second line then takes the default.
  f_.SetInput("orgin/master\n\n");
  information info = infoPhab(f_.seams());
  ASSERT_EQ(Resolve(info), -1) << f_.Out();
  EXPECT_TRUE(
      f_.Printed("'orgin/master' names no branch or commit in this "
                 "repository. Type another, or press Enter for "
                 "origin/master."))
      << f_.Out();
}

// An origin whose default branch is main: Enter takes origin/main, and a
// stored origin/main is the default (no confirmation asked).
TEST_F(BaseCommitTest, DefaultFollowsTheOriginsHead) {
  // HEAD~2 differs from origin/master at HEAD~1, so the resolved hash shows which of the two
  // defaults was used.
  repo_.Git({"update-ref", "refs/remotes/origin/main", "HEAD~2"});
  repo_.Git(
      {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  f_.SetInput("\n");
  information info = infoPhab(f_.seams());
  ASSERT_EQ(Resolve(info), -1) << f_.Out();
  EXPECT_EQ(StoredTarget(), "origin/main");
  EXPECT_EQ(info.BaseCommit(), Hash("HEAD~2"));
  EXPECT_TRUE(f_.Printed("What default do you want to use? [origin/main]"));

  // This run gets no input. The stored origin/main equals the default, so nothing may be printed.
  FakeSeams later;
  later.seams().cwd = repo_.Path();
  information next = infoPhab(later.seams());
  ASSERT_EQ(later.RunToExit([&] { buildBaseCommit(later.seams(), next, ""); }),
            -1);
  EXPECT_EQ(later.Out(), "");
}

// Each row gives a start, a head (empty for the default one) and the expected merge-base. With
// head "develop", which is "one", the answer is "one" because that commit is an ancestor of
// feature. ":/side commit" finds a commit by its message, and that commit left main at "two".
TEST_F(BaseCommitTest, NamedStartUsesTheMergeBaseWithTheHead) {
  struct {
    std::string start;
    std::string head;
    std::string base_rev;
  } cases[] = {
      {"feature", "", "HEAD~2"},
      {"develop", "", "develop"},
      {"feature", "develop", "develop"},
      // A revision holding blanks reaches git as one argument.
      {":/side commit", "", "HEAD~2"},
  };
  for (const auto& c : cases) {
    // A new object for each row, so a head set by one does not reach the next.
    information info = infoPhab(f_.seams());
    info.run.head = c.head;
    ASSERT_EQ(f_.RunToExit([&] { buildBaseCommit(f_.seams(), info, c.start); }),
              -1)
        << c.start << f_.Out();
    EXPECT_EQ(info.BaseCommit(), Hash(c.base_rev)) << c.start;
  }
  EXPECT_EQ(f_.Out(), "");
  // A named start does not consult the stored target, so even its folder must not appear.
  EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/.git/velmora"));
}

TEST_F(BaseCommitTest, UnknownNamedStartEnds) {
  information info = infoPhab(f_.seams());
  EXPECT_EQ(f_.RunToExit([&] { buildBaseCommit(f_.seams(), info, "nope"); }),
            1);
  EXPECT_EQ(f_.Out(),
            "Unable to find any git commit named 'nope' in this repository.\n");
}

TEST_F(BaseCommitTest, ExplicitEmptyTreeWarnsWithoutGit) {
  information info = infoPhab(f_.seams());
  FakeProcessRunner no_processes;
  // Swapped in after infoPhab, so the list holds only what buildBaseCommit itself would run.
  f_.seams().processes = &no_processes;
  buildBaseCommit(f_.seams(), info, kEmptyTreeHash);
  EXPECT_EQ(info.BaseCommit(), kEmptyTreeHash);
  EXPECT_EQ(f_.Out(), "You explicitly specified the empty tree\n");
  EXPECT_TRUE(no_processes.ran.empty());
}

// With a single commit HEAD exists but HEAD^ does not, so the range starts at the empty tree. The
// target is not needed, hence no prompt and no folder.
TEST(BaseCommitEdgeTest, FirstCommitStartsFromTheEmptyTreeWithoutPrompt) {
  TestGitRepo repo;
  repo.Write("f", "only\n");
  repo.Commit("only");
  FakeSeams f;
  f.seams().cwd = repo.Path();
  information info = infoPhab(f.seams());
  buildBaseCommit(f.seams(), info, "");
  EXPECT_EQ(info.BaseCommit(), kEmptyTreeHash);
  EXPECT_EQ(f.Out(), "");
  EXPECT_FALSE(std::filesystem::exists(repo.Path() + "/.git/velmora"));
}

// Neither HEAD^ nor HEAD resolves here, which ends the run with status 1 before a prompt is shown.
TEST(BaseCommitEdgeTest, EmptyRepositoryEnds) {
  TestGitRepo repo;
  FakeSeams f;
  f.seams().cwd = repo.Path();
  information info = infoPhab(f.seams());
  EXPECT_EQ(f.RunToExit([&] { buildBaseCommit(f.seams(), info, ""); }), 1);
  EXPECT_EQ(f.Out(), "repository has no commit\n");
}

}  // namespace
}  // namespace quorin::review

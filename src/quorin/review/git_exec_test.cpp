/*
 * Checks how execLocal builds its argument list, trims output and reports failures. A fake runner
 * answers the expected commands, so no git is started.
 */
#include "quorin/review/git_exec.h"

#include <gtest/gtest.h>

#include "support/fake_seams.h"

namespace quorin::review {
namespace {

// Mirrors the order Run produces: program, pinned options, arguments. Taking the options from
// PinnedGitConfig keeps the expectations right when that list changes.
std::vector<std::string> Git(std::vector<std::string> args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), PinnedGitConfig().begin(), PinnedGitConfig().end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(ExecLocal, SplitsTheCommandAndPassesValuesWhole) {
  testing::FakeSeams f;
  testing::FakeProcessRunner runner;
  f.seams().processes = &runner;
  // The value after "--" begins with "-" and holds a blank, yet must arrive as one argument.
  runner.Expect(Git({"ls-tree", "HEAD~1", "--", "-dir with blank/a b"}),
                {nullptr, 0, "out\n\n", ""});
  Result<std::string> out = execLocal(f.seams(), "git  ls-tree\t",
                                      {"HEAD~1", "--", "-dir with blank/a b"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "out\n");  // exactly one newline removed
  EXPECT_EQ(runner.ran.back().dir, f.seams().cwd);

  // The program wrote "fatal", but execLocal leaves it out; execLocalWithReason would add it.
  runner.Expect(Git({"merge-base", "x", "HEAD"}), {nullptr, 1, "", "fatal"});
  EXPECT_EQ(
      ErrorText(execLocal(f.seams(), "git merge-base", {"x", "HEAD"}).error()),
      "exit status 1");
}

TEST(ExecLocal, RefusesARevisionThatGitWouldReadAsAnOption) {
  testing::FakeSeams f;
  testing::FakeProcessRunner runner;  // expects nothing to run
  f.seams().processes = &runner;
  // Each option is tried alone and behind a valid revision, to show that later values are checked
  // too.
  for (const char* revision : {"--output=/tmp/x", "-p"}) {
    EXPECT_FALSE(execLocal(f.seams(), "git rev-parse", {revision}).ok());
    EXPECT_FALSE(
        execLocal(f.seams(), "git merge-base", {"HEAD", revision}).ok());
  }
}

}  // namespace
}  // namespace quorin::review

/*
 * Runs requireCleanWorkingCopy on real git repositories while FakeSeams stands in for the user's
 * input, the server and the exit, then checks the output, the history and the index. The fixture
 * builds a root commit and one commit above it; a test then makes its pending changes and sets up
 * the server replies and typed answers before the call. RunToExit gives -1 when the call returns
 * and the exit code when the run ends. The last test checks the message rules alone, without a
 * repository.
 */
#include "quorin/review/clean_working_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "quorin/review/test_conduit.h"
#include "quorin/review/test_git_repo.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::GitAuthorEnv;
using test_support::TestGitRepo;

// Has to agree with the scheme and base address in the store written by SetUp, or the URL check in
// Answer fails.
constexpr char kApi[] = "http://team.test/api/";

// A repository with an origin, a base commit and one commit of the range,
// written by "Test Author"; git children of this process run as that
// author, and the editor is a script that writes "Edited message".
class CleanWorkingCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.WriteStore(
        R"({"context":"team.test","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"acme","username":"ann","token":"s3cret",
      "phid":"PHID-USER-ann",
      "network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
    repo_.Write("f", "0\n");
    repo_.Commit("root");
    repo_.Git({"remote", "add", "origin", "ssh://git@git.team.test/r.git"});
    // Taken before the second commit, so the range above it holds "work" and HEAD can be amended.
    base_ = Hash("HEAD");
    repo_.Write("f", "1\n");
    repo_.Commit("work");
    editor_ = f_.home.path() + "/editor.sh";
    // Overwrites the file named by its first argument, so nothing of the template is left in the
    // edited text.
    std::ofstream(editor_)
        << "#!/bin/sh\nprintf 'Edited message\\n' > \"$1\"\n";
    // The script is run as a program and needs its execute bits.
    chmod(editor_.c_str(), 0755);
    f_.environ.values["EDITOR"] = editor_;
    f_.seams().cwd = repo_.Path();
    info_ = infoPhab(f_.seams());
    // Sets the base directly, so the tests do not depend on how it would be worked out from the
    // remote, which cannot be reached.
    info_.workingCopy["resolvedBaseCommit"] = base_;
  }

  std::string Hash(const std::string& rev) {
    // rev-parse ends its line with a newline; the first 40 characters are the hash.
    return repo_.Git({"rev-parse", rev}).out.substr(0, 40);
  }
  std::string Log() { return repo_.Git({"log", "--format=%s"}).out; }
  // Queues one reply and checks the URL of the request that takes it, so calls must be queued in
  // the order they are made. `result` is pasted in as JSON, not as a quoted text.
  void Answer(const std::string& method, const std::string& result) {
    f_.http.Expect(
        [method](const HttpRequest& r) { EXPECT_EQ(r.url, kApi + method); },
        {nullptr, 200, R"({"result":)" + result + R"(,"error_code":null})"});
  }

  // Members are built in this order and destroyed in reverse, so the author's environment is there
  // for as long as the repository is.
  GitAuthorEnv author_;  // before anything that commits
  TestGitRepo repo_;
  FakeSeams f_;
  information info_;
  std::string base_, editor_;
};

TEST_F(CleanWorkingCopyTest, UntrackedFilesAreIgnoredOnYesAndEndTheRunOnNo) {
  repo_.Write("new.txt", "x\n");
  const std::string head = Hash("HEAD");
  f_.SetInput("y\n");
  EXPECT_EQ(f_.RunToExit([&] { requireCleanWorkingCopy(f_.seams(), info_); }),
            -1);
  EXPECT_TRUE(f_.Printed("Untracked changes in working copy:"));
  EXPECT_TRUE(f_.Printed("new.txt"));
  EXPECT_EQ(Hash("HEAD"), head);
  // Ignoring a file must not add it to the index.
  EXPECT_EQ(repo_.Git({"ls-files", "new.txt"}).out, "");

  // Fresh seams keep the first run's output out of the checks. They need no store, as the run ends
  // at the first question, before any login is read.
  FakeSeams again;
  again.seams().cwd = repo_.Path();
  // Just Enter, which takes the default answer no.
  again.SetInput("\n");
  EXPECT_EQ(
      again.RunToExit([&] { requireCleanWorkingCopy(again.seams(), info_); }),
      0);
  EXPECT_TRUE(again.Printed("Usage Exception: User aborted the workflow."));
}

TEST_F(CleanWorkingCopyTest, AFileOnlyTouchedIsNotAChange) {
  // Same content, new times: what a copied checkout looks like to the index.
  const std::string path = repo_.Path() + "/f";
  // Access and modification time, both far from what the index recorded, so the stat data is sure
  // to differ while the content does not.
  const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  const std::string head = Hash("HEAD");
  EXPECT_EQ(f_.RunToExit([&] { requireCleanWorkingCopy(f_.seams(), info_); }),
            -1)
      << f_.Out();
  // No output at all means that no question was asked either.
  EXPECT_EQ(f_.Out(), "");
  EXPECT_EQ(Hash("HEAD"), head);
}

TEST_F(CleanWorkingCopyTest, ListsEachKindOfChangeOnceAndNotTouchedFiles) {
  // One file of each kind, and one only touched: the refresh must have
  // ended before the unstaged files are listed, or it shows up there.
  repo_.Write("g", "0\n");
  repo_.Write("h", "0\n");
  repo_.Commit("more");
  info_.workingCopy["resolvedBaseCommit"] = base_;
  repo_.Write("f", "5\n");  // unstaged
  repo_.Write("g", "5\n");
  repo_.Git({"add", "g"});  // staged
  const std::string touched = repo_.Path() + "/h";
  const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, touched.c_str(), later, 0), 0);
  repo_.Write("new.txt", "x\n");  // untracked
  // One round of replies is enough: the second answer is no, so the run ends before
  // calculateShouldAmend is called again.
  Answer("repository.query", R"([{"id":"1","phid":"P","callsign":"R"}])");
  Answer("diffusion.querycommits",
         R"({"data":[],"identifierMap":[],"cursor":{}})");
  // The first answer ignores new.txt, the second turns down the commit, which ends the run with
  // code 1.
  f_.SetInput("y\nn\n");
  EXPECT_EQ(f_.RunToExit([&] { requireCleanWorkingCopy(f_.seams(), info_); }),
            1)
      << f_.Out();
  const std::string out = f_.Out();
  const size_t untracked = out.find("Untracked changes in working copy:\n");
  // The file name is searched together with its heading, so f under the wrong heading would not be
  // found.
  const size_t unstaged = out.find("Unstaged changes in working copy:\nf\n");
  const size_t staged = out.find("Uncommitted changes in working copy:\ng\n");
  ASSERT_NE(untracked, std::string::npos) << out;
  ASSERT_NE(unstaged, std::string::npos) << out;
  ASSERT_NE(staged, std::string::npos) << out;
  EXPECT_LT(untracked, unstaged);
  EXPECT_LT(unstaged, staged);
  EXPECT_EQ(out.find("\nh\n"), std::string::npos) << out;
  EXPECT_EQ(Log(), "more\nwork\nroot\n");
}

TEST_F(CleanWorkingCopyTest, OwnUnpublishedChangesAreAmendedToHead) {
  repo_.Write("f", "2\n");  // unstaged
  // Asked twice (before and after git add): repository, then commits.
  for (int i = 0; i < 2; ++i) {
    // The empty identifierMap says that the server does not know the commit, which leaves amending
    // open.
    Answer("repository.query", R"([{"id":"1","phid":"P","callsign":"R"}])");
    Answer("diffusion.querycommits",
           R"({"data":[],"identifierMap":[],"cursor":{}})");
  }
  f_.SetInput("y\n");
  EXPECT_EQ(f_.RunToExit([&] { requireCleanWorkingCopy(f_.seams(), info_); }),
            -1)
      << f_.Out();
  EXPECT_TRUE(f_.Printed("Unstaged changes in working copy:\nf\n"));
  EXPECT_TRUE(f_.Printed(
      "Do you want to amend these change(s) to the current commit?"));
  // Still two commits with the old subject: HEAD was replaced, not followed by another.
  EXPECT_EQ(Log(), "work\nroot\n");
  EXPECT_EQ(repo_.Git({"show", "HEAD:f"}).out, "2\n");
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).out, "");
}

TEST_F(CleanWorkingCopyTest, PublishedHeadGetsANewCommitFromTheEditor) {
  repo_.Write("f", "3\n");
  repo_.Git({"add", "f"});  // staged only: no git add needed
  // The name calculateShouldAmend builds from callsign R and the HEAD hash. Having it as a key in
  // identifierMap is what marks the commit as published.
  const std::string name = "rR" + Hash("HEAD");
  // Two rounds again, one to choose the question and one after the answer, although nothing had to
  // be staged between them.
  for (int i = 0; i < 2; ++i) {
    Answer("repository.query", R"([{"id":"1","phid":"P","callsign":"R"}])");
    Answer("diffusion.querycommits",
           R"({"data":[],"identifierMap":{")" + name + R"(":"PHID-CMIT"},
               "cursor":{}})");
  }
  f_.SetInput("y\n");
  EXPECT_EQ(f_.RunToExit([&] { requireCleanWorkingCopy(f_.seams(), info_); }),
            -1)
      << f_.Out();
  EXPECT_TRUE(f_.Printed("Uncommitted changes in working copy:\nf\n"));
  EXPECT_TRUE(
      f_.Printed("Do you want to create a new commit with these change(s)?"));
  EXPECT_EQ(Log(), "Edited message\nwork\nroot\n");
  EXPECT_EQ(repo_.Git({"show", "HEAD:f"}).out, "3\n");
}

TEST_F(CleanWorkingCopyTest, SomeoneElsesHeadIsNeverAmendedAndNoEndsTheRun) {
  // Set after SetUp has committed as "Test Author". The new name is the beginning of the old one,
  // so comparing only a prefix would take HEAD for the user's own.
  setenv("GIT_AUTHOR_NAME", "Test", 1);  // a different (shorter) name
  repo_.Write("f", "4\n");
  f_.SetInput("n\n");
  EXPECT_EQ(f_.RunToExit([&] { requireCleanWorkingCopy(f_.seams(), info_); }),
            1);
  EXPECT_TRUE(
      f_.Printed("Do you want to create a new commit with these change(s)?"));
  EXPECT_TRUE(
      f_.Printed("ERROR : You can not continue with uncommitted "
                 "changes. Commit or discard them before proceeding"));
  // The author test says no before the server is asked anything, which is why no replies are
  // queued.
  EXPECT_TRUE(f_.http.sent.empty());
  EXPECT_EQ(Log(), "work\nroot\n");
}

TEST(CheckNewCommitMessage, TemplateAndCommentsOnlyAreRefused) {
  const std::string templ = "\n\n# Enter a commit message\n#\n";
  struct Case {
    // The second text differs from the template and so reaches the test for an empty message. The
    // third shows that stripping drops the blank line between subject and body along with the
    // comment.
    std::string edited, message, error;
  } cases[] = {
      {templ, "", "ERROR : You must provide a commit message."},
      {"\n# other comment\n", "",
       "ERROR : You must provide a nonempty commit message."},
      {"Subject\n\nBody\n# Enter a commit message\n", "Subject\nBody\n", ""},
  };
  for (const Case& c : cases) {
    CommitMessageCheck check = CheckNewCommitMessage(templ, c.edited);
    EXPECT_EQ(check.message, c.message) << c.edited;
    EXPECT_EQ(check.error, c.error) << c.edited;
  }
}

}  // namespace
}  // namespace quorin::review

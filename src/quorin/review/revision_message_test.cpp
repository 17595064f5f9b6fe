#include "quorin/review/revision_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_onebox.h"
#include "quorin/sys/curl_transport.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::OneboxServer;
using test_support::TestGitRepo;

// The editor script: keeps what it was shown as shown-<n>, then writes the
// n-th reply file over the message.
std::string WriteEditor(const std::string& dir) {
  const std::string path = dir + "/editor.sh";
  std::ofstream(path)
      << "#!/bin/sh\nd=" << dir
      << "\nn=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
         "n=$((n+1)); echo $n > \"$d/count\"\n"
         "cp \"$1\" \"$d/shown-$n\"\ncp \"$d/reply-$n\" \"$1\"\n";
  chmod(path.c_str(), 0755);
  return path;
}

std::string Read(const std::string& path) {
  return util::ReadFile(path).ok() ? util::ReadFile(path).value() : "";
}

TEST(RevisionMessage, EditorLoopAgainstTheOneboxUntilTheFieldsAreThere) {
  OneboxServer server("ssh://git@git.example.test/r.git");
  TestGitRepo repo;
  repo.Write("f", "0\n");
  repo.Commit("root");
  const std::string base = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  for (const char* title : {"First change", "Second change", "Third change"}) {
    repo.Write("f", title);
    repo.Commit(std::string(title) + "\n\nSome body.\n\nTest Plan: none");
  }
  FakeSeams f;
  sys::CurlTransport http;
  server.LogIn(f, http);
  const std::string dir = f.home.path();
  std::ofstream(dir + "/reply-1") << "Only a title\n";
  std::ofstream(dir + "/reply-2")
      << "Add the feature\n\nWhy it matters.\n\nTest Plan: ran it\n\n"
         "Reviewers: admin\n# a comment\n";
  f.environ.values["EDITOR"] = WriteEditor(dir);
  f.seams().cwd = repo.Path();
  f.SetInput("\n");  // edit again (default Yes)
  information info = infoPhab(f.seams());
  info.workingCopy["resolvedBaseCommit"] = base;

  parseCommite parsed;
  EXPECT_EQ(f.RunToExit([&] {
    parsed = buildCommitMessage(f.seams(), info, "0", "create");
  }),
            -1)
      << f.Out();
  // The first text shown holds the server's template filled from the three
  // commits (one title, the two others as summary lines) and names them.
  const std::string shown = Read(dir + "/shown-1");
  EXPECT_NE(shown.find("Summary: "), std::string::npos) << shown;
  for (const char* title : {"First change", "Second change", "Third change"}) {
    EXPECT_NE(shown.find(title), std::string::npos) << title << shown;
  }
  EXPECT_NE(shown.find("# Included commits in branch main#\n#       "),
            std::string::npos)
      << shown;
  EXPECT_TRUE(f.Printed("- Invalid or missing field \"Test Plan\""));
  EXPECT_FALSE(f.Printed("You have not specified any reviewers"));
  EXPECT_EQ(parsed.fields.title, "Add the feature");
  EXPECT_EQ(parsed.fields.summary, "Why it matters.");
  EXPECT_EQ(parsed.fields.testPlan, "ran it");
  EXPECT_NE(parsed.fields.reviewerPHIDsJson, "[]");
  EXPECT_EQ(Read(dir + "/count"), "2\n");
}

TEST(RevisionMessage, NoToEditingAgainEndsWithStatusOne) {
  OneboxServer server("ssh://git@git.example.test/r.git");
  TestGitRepo repo;
  repo.Write("f", "0\n");
  repo.Commit("root");
  const std::string base = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  repo.Write("f", "1\n");
  repo.Commit("Only change");
  FakeSeams f;
  sys::CurlTransport http;
  server.LogIn(f, http);
  std::ofstream(f.home.path() + "/reply-1") << "Title but no plan\n";
  f.environ.values["EDITOR"] = WriteEditor(f.home.path());
  f.seams().cwd = repo.Path();
  f.SetInput("n\n");
  information info = infoPhab(f.seams());
  info.workingCopy["resolvedBaseCommit"] = base;
  EXPECT_EQ(
      f.RunToExit([&] { buildCommitMessage(f.seams(), info, "0", "create"); }),
      1);
  EXPECT_TRUE(f.Printed("Message has unresolved errors."));
}

}  // namespace
}  // namespace quorin::review

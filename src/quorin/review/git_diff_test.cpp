/*
 * Runs the whole command against a test server and a real git repository, then asks both what
 * changed. One server serves the suite, while each test gets its own login and repository. The
 * editor is a script that copies a prepared reply over the message file, so Reply has to come
 * before a run that opens the editor. Revisions made by one test can stay on the shared server for
 * the next, which is why the test that counts matches commits a range of its own.
 */
#include "quorin/review/git_diff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quorin/review/conduit.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_onebox.h"
#include "quorin/sys/curl_transport.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::GitAuthorEnv;
using test_support::OneboxServer;
using test_support::TestGitRepo;

// ensureRepo accepts this origin because its host ends with ".onebox.test", the public base.
constexpr char kOrigin[] = "ssh://git@git.onebox.test/team/r.git";

// Covers URLs with a scheme, the short "user@host:path" form, a port, and a local path, whose
// leading slash leaves an empty host that can match no base.
TEST(RemoteHost, StripsSchemeUserPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"ssh://git@git.onebox.test/team/r.git", "git.onebox.test"},
      {"git@git.onebox.test:team/r.git", "git.onebox.test"},
      {"https://git.team.test:8443/r.git", "git.team.test"},
      {"/srv/git/r.git", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoteHost(c.url), c.host) << c.url;
}

// A onebox whose team is reached on 127.0.0.1 and whose public base is the
// reserved name "onebox.test"; a repository with an origin under it and a
// topic branch of three commits; the editor writes the message file of
// the run.
class GitDiffTest : public ::testing::Test {
 protected:
  // Static because the suite hooks run without a test object; the pointer is cleared on teardown
  // so that it does not outlive the server.
  static void SetUpTestSuite() { server_ = new OneboxServer(kOrigin); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server_->LogInAsAuthor(f_, http_);
    // This commit is the base of the tests' ranges: after the three changes below it is HEAD~3, so
    // "HEAD~3" selects exactly those three.
    repo_.Write("f", "0\n");
    repo_.Commit("root");
    repo_.Git({"remote", "add", "origin", kOrigin});
    for (int i = 1; i <= 3; ++i) {
      repo_.Write("file" + std::to_string(i), std::to_string(i) + "\n");
      repo_.Commit("Change " + std::to_string(i));
    }
    const std::string editor = f_.home.path() + "/editor.sh";
    // Git-style editors get the message file as their first argument, which the script overwrites
    // with the reply. The stream is a temporary, so the script is complete and closed before
    // chmod.
    std::ofstream(editor) << "#!/bin/sh\ncp \"" << f_.home.path()
                          << "/reply\" \"$1\"\n";
    // A file made through a stream has no execute permission, and the script could not be started
    // without it.
    chmod(editor.c_str(), 0755);
    f_.environ.values["EDITOR"] = editor;
    f_.seams().cwd = repo_.Path();
  }

  // Opening the stream truncates the file, so each call replaces the previous reply.
  void Reply(const std::string& text) {
    std::ofstream(f_.home.path() + "/reply") << text;
  }
  std::string HeadMessage() {
    return repo_.Git({"log", "-1", "--format=%B"}).out;
  }

  static OneboxServer* server_;
  GitAuthorEnv author_;  // before anything that commits
  FakeSeams f_;
  sys::CurlTransport http_;
  TestGitRepo repo_;
};
OneboxServer* GitDiffTest::server_ = nullptr;

// The first run must amend HEAD with the revision's address, because the second run gets no flags
// and can find the revision only through the branch's own commits.
TEST_F(GitDiffTest, CreatesThenUpdatesTheRevisionTheHeadNames) {
  Reply(
      "Add three files\n\nSummary: why\n\nTest Plan: ran it\n\n"
      "Reviewers: admin\n");
  EXPECT_EQ(f_.RunQuorin({"git", "diff", "HEAD~3"}), 0) << f_.Out();
  EXPECT_TRUE(f_.Printed("Creating revision")) << f_.Out();
  const std::string uri_prefix = "http://" + server_->address() + "/D";
  // Two blanks follow the colon: one belongs to the printed text, the other is put between the
  // parts by Println.
  size_t at = f_.Out().find(" Revision URI :  " + uri_prefix);
  ASSERT_NE(at, std::string::npos) << f_.Out();
  // What follows the prefix is the number and the rest of the output; the next line cuts it at the
  // newline.
  const std::string id = f_.Out().substr(
      at + std::string(" Revision URI :  ").size() + uri_prefix.size());
  const std::string number = id.substr(0, id.find('\n'));
  EXPECT_NE(HeadMessage().find("Differential Revision: " + uri_prefix + number),
            std::string::npos)
      << HeadMessage();

  std::vector<DiffResult> created =
      differentialQueryApi(f_.seams(), {{"ids[]", number}});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].title, "Add three files");
  EXPECT_EQ(created[0].hashes.size(), 6u);  // three commits, commit + tree

  // A fourth commit; without flags the revision the HEAD~1 names is updated.
  repo_.Write("file4", "4\n");
  repo_.Commit("Change 4");
  Reply("Fourth file\n");
  // The extra commit has pushed the root from HEAD~3 to HEAD~4, so the range again covers the
  // whole branch.
  EXPECT_EQ(f_.RunQuorin({"git", "diff", "HEAD~4"}), 0) << f_.Out();
  EXPECT_TRUE(f_.Printed("Updated an existing Differential revision :\n  " +
                         uri_prefix + number))
      << f_.Out();
  std::vector<DiffResult> updated =
      differentialQueryApi(f_.seams(), {{"ids[]", number}});
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].diffs.size(), 2u);
  // Four commits at two hashes each. The third commit's hash from before the amend is no longer
  // among them, or there would be nine.
  EXPECT_EQ(updated[0].hashes.size(), 8u);
  // The update comment left the scratch file once the update went through.
  std::ifstream scratch(repo_.Path() + "/.git/velmora/update-messages.json");
  // A missing file reads as an empty string here and passes as well.
  std::string kept((std::istreambuf_iterator<char>(scratch)), {});
  EXPECT_EQ(kept.find("Fourth file"), std::string::npos) << kept;
}

TEST_F(GitDiffTest, TwoMatchingOpenRevisionsAreListedAndNothingIsSent) {
  // Gives this test a head commit that the revisions of other tests do not name.
  repo_.Write("several", "a range of its own\n");
  repo_.Commit("Change of this test");
  // A SHA-1 hash has 40 hex digits; the cut also drops git's newline.
  const std::string head = repo_.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  // The same shape that updateLocalDiffProperty sends: an object keyed by commit hash.
  const nlohmann::json commits = {{head, {{"commit", head}, {"tree", "t"}}}};
  // Follows the command's own order of diff, commit property, revision. Both revisions carry the
  // same head hash, so both match the working copy.
  for (const char* title : {"One", "Two"}) {
    const std::string diff = nlohmann::json::parse(
        callMethod(f_.seams(), "differential.creatediff",
                   {{"changes", "[]"}}))["result"]["diffid"];
    callMethod(f_.seams(), "differential.setdiffproperty",
               {{"diff_id", diff},
                {"name", "local:commits"},
                {"data", commits.dump()}});
    callMethod(f_.seams(), "differential.createrevision",
               {{"fields", nlohmann::json{{"title", title}}.dump()},
                {"diffid", diff}});
  }
  // Taken before the run to show that HEAD was not amended.
  const std::string before = repo_.Git({"rev-parse", "HEAD"}).out;
  EXPECT_EQ(f_.RunQuorin({"git", "diff", "HEAD~4"}), 1) << f_.Out();
  EXPECT_TRUE(f_.Printed(
      "There are several revisions which match the working copy\n\n"))
      << f_.Out();
  EXPECT_TRUE(f_.Printed(": Two\n")) << f_.Out();
  EXPECT_TRUE(f_.Printed(": One\n")) << f_.Out();
  EXPECT_TRUE(f_.Printed(
      "Use --update to choose one, or --create to create a new revision."));
  EXPECT_EQ(repo_.Git({"rev-parse", "HEAD"}).out, before);
  // Neither revision took a new diff.
  const nlohmann::json pairs =
      nlohmann::json::array({nlohmann::json::array({"gtcm", head})});
  std::vector<DiffResult> matching =
      differentialQueryApi(f_.seams(), {{"commitHashes", pairs.dump()}});
  ASSERT_EQ(matching.size(), 2u);
  for (const DiffResult& revision : matching) {
    // A second diff here would mean that the run had updated a revision before stopping.
    EXPECT_EQ(revision.diffs.size(), 1u) << revision.id;
  }
}

// Each case should stop at a different check or for a different reason. The last origin contains
// the public base in the middle of its host, so it tells matching at the end from matching
// anywhere.
TEST_F(GitDiffTest, BadFlagsAndForeignOriginsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* origin;
    const char* printed;
  } cases[] = {
      {{"git", "diff", "--create", "--update", "D1"},
       kOrigin,
       "Use either --create or --update flag."},
      {{"git", "diff", "--update", "7"},
       kOrigin,
       "ERROR : Revision ID not provided"},
      {{"git", "diff", "--update", "Dx"},
       kOrigin,
       "ERROR : Check revision_id."},
      {{"git", "diff", "--create"},
       "ssh://git@git.elsewhere.test/r.git",
       "Unsupported Git Hosting provider, or Check your login"},
      {{"git", "diff", "--create"},
       "ssh://git@onebox.test.evil.test/r.git",
       "Unsupported Git Hosting provider, or Check your login"},
  };
  for (const Case& c : cases) {
    repo_.Git({"remote", "set-url", "origin", c.origin});
    // Fresh seams for each case, so that neither output nor sent requests carry over from the one
    // before.
    FakeSeams f;
    // The login is copied over so that a case fails for its own reason and not for want of a
    // login.
    f.WriteStore(util::ReadFile(f_.StorePath()).value());
    f.seams().cwd = repo_.Path();
    // The fake transport answers nothing: no call may be made.
    EXPECT_EQ(f.RunQuorin(c.args), 1) << c.args.back();
    // All cases exit with 1, so only the text shows which check ended the run.
    EXPECT_TRUE(f.Printed(c.printed)) << f.Out();
    EXPECT_TRUE(f.http.sent.empty()) << c.args.back();
  }
}

}  // namespace
}  // namespace quorin::review

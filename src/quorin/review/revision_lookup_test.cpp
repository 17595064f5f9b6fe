/*
 * Checks the lookups with a temporary git repository and a scripted HTTP transport, so that both
 * the form sent and the parsed reply can be compared. The fixture makes one root commit, and
 * Info() takes the HEAD of that moment as the base, so a test must call it before adding the
 * commits meant to be in the range. Answer() queues one expected call and captures its form, which
 * is read after the lookup has run.
 */
#include "quorin/review/revision_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quorin/review/test_conduit.h"
#include "quorin/review/test_git_repo.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::FormFields;
using test_support::TestGitRepo;

constexpr char kApi[] = "http://team.test/api/";

class RevisionLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The URL expected in kApi is made of the scheme and base_addr given here, not of apiserver;
    // change them together.
    f_.WriteStore(
        R"({"context":"team.test","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"acme","username":"ann","token":"s3cret",
      "network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
    repo_.Write("f", "0\n");
    repo_.Commit("root");
    f_.seams().cwd = repo_.Path();
  }

  std::string Hash(const std::string& rev) {
    // rev-parse ends its output with a newline; the first 40 characters are the hash alone.
    return repo_.Git({"rev-parse", rev}).out.substr(0, 40);
  }

  // The form of the next call of `method`, answered with `result`.
  std::map<std::string, std::string>* Answer(const std::string& method,
                                             const std::string& result) {
    // The form is filled only when the request arrives. The pointer returned refers to the
    // fixture's form_, so a later answered call replaces what an earlier one captured.
    f_.http.Expect(
        [this, method](const HttpRequest& r) {
          EXPECT_EQ(r.url, kApi + method);
          form_ = FormFields(r.body);
        },
        {nullptr, 200, R"({"result":)" + result + R"(,"error_code":null})"});
    return &form_;
  }

  information Info() {
    information info = infoPhab(f_.seams());
    info.workingCopy["resolvedBaseCommit"] = Hash("HEAD");
    return info;
  }

  TestGitRepo repo_;
  FakeSeams f_;
  std::map<std::string, std::string> form_;
};

TEST_F(RevisionLookupTest, RevisionLinesAreSentAsIdsWithTheCallersFilters) {
  information info = Info();
  repo_.Write("f", "1\n");
  repo_.Commit("one\n\nDifferential Revision: http://team.test/D15");
  // The middle commit names no revision: three commits give two ids, numbered without a gap.
  repo_.Write("f", "2\n");
  repo_.Commit("two");
  repo_.Write("f", "3\n");
  repo_.Commit("three\n\nDifferential Revision: http://team.test/D12");
  auto* form = Answer("differential.query", R"([{"id":"12","title":"T"}])");
  auto found = loadWorkingCopyDifferentialRevisions(
      f_.seams(), info, {{"status", "status-open"}, {"authors[]", "PHID-U"}});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "12");
  // Log order: newest first.
  EXPECT_EQ((*form)["ids[0]"], "12");
  EXPECT_EQ((*form)["ids[1]"], "15");
  EXPECT_EQ(form->count("ids[2]"), 0u);
  EXPECT_EQ(form->count("commitHashes"), 0u);
  EXPECT_EQ((*form)["status"], "status-open");
  EXPECT_EQ((*form)["authors[]"], "PHID-U");
}

TEST_F(RevisionLookupTest, WithoutRevisionLinesTheHashesAreSent) {
  information info = Info();
  repo_.Write("f", "1\n");
  repo_.Commit("one");
  repo_.Write("f", "2\n");
  repo_.Commit("two");
  auto* form = Answer("differential.query", "[]");
  auto found = loadWorkingCopyDifferentialRevisions(f_.seams(), info, {});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  nlohmann::json pairs = nlohmann::json::parse((*form)["commitHashes"]);
  // A multiset compares the pairs without fixing their order; two commits with a commit hash and a
  // tree hash each give four entries.
  std::multiset<std::vector<std::string>> got;
  for (const auto& pair : pairs)
    got.insert(pair.get<std::vector<std::string>>());
  std::multiset<std::vector<std::string>> want = {
      {"gtcm", Hash("HEAD")},
      {"gttr", Hash("HEAD^{tree}")},
      {"gtcm", Hash("HEAD~1")},
      {"gttr", Hash("HEAD~1^{tree}")}};
  EXPECT_EQ(got, want);
}

TEST_F(RevisionLookupTest, AnEmptyRangeAsksNothing) {
  // No commit follows the base, so the log is blank and the result is nullopt, unlike the empty
  // list that a reply without matches gives.
  information info = Info();
  auto found = loadWorkingCopyDifferentialRevisions(f_.seams(), info, {});
  EXPECT_FALSE(found.has_value());
  EXPECT_TRUE(f_.http.sent.empty());
}

TEST_F(RevisionLookupTest, RepositoryIsLookedUpByTheOriginUrl) {
  // The fixture's repository has no remote yet, so the run ends before any request is made.
  EXPECT_EQ(f_.RunToExit([&] { loadProjectRepository(f_.seams()); }), 1);
  EXPECT_TRUE(f_.Printed("ERROR : No remote url found"));
  EXPECT_TRUE(f_.http.sent.empty());

  // The space in the path shows that the URL comes through form encoding unchanged.
  repo_.Git({"remote", "add", "origin", "ssh://git@git.team.test/a b.git"});
  auto* form = Answer("repository.query",
                      R"([{"id":"1","name":"ab","phid":"PHID-REPO-1",
                           "callsign":"AB"}])");
  std::vector<RepoInfo> repos = loadProjectRepository(f_.seams());
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].callsign, "AB");
  EXPECT_EQ((*form)["remoteURIs[]"], "ssh://git@git.team.test/a b.git");
}

}  // namespace
}  // namespace quorin::review

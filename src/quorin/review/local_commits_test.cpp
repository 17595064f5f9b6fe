#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quorin/review/test_git_repo.h"
#include "quorin/review/working_copy.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::TestGitRepo;

using Record = std::map<std::string, std::string>;

// root - second (with a body) - merge of a side branch (HEAD).
class LocalCommitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.Write("f", "1\n");
    repo_.Commit("root commit");
    repo_.Git({"branch", "side"});
    repo_.Write("f", "2\n");
    repo_.Commit("second commit\n\nThe body, line one.\nLine two.");
    repo_.Git({"checkout", "-q", "side"});
    repo_.Write("g", "side\n");
    repo_.Commit("side commit");
    repo_.Git({"checkout", "-q", "main"});
    repo_.Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    f_.seams().cwd = repo_.Path();
    info_ = infoPhab(f_.seams());
  }

  std::string Hash(const std::string& rev) {
    return repo_.Git({"rev-parse", rev}).out.substr(0, 40);
  }

  TestGitRepo repo_;
  FakeSeams f_;
  information info_;
};

TEST_F(LocalCommitsTest, RecordsHoldEveryFieldOfTheRange) {
  info_.workingCopy["resolvedBaseCommit"] = Hash("HEAD~1~1");
  auto commits = localCommiteInformation(f_.seams(), info_);

  // git lists HEAD first; the records after it keep git's newline in front.
  const std::string merge = Hash("HEAD"), second = Hash("HEAD^1"),
                    side = Hash("HEAD^2");
  ASSERT_EQ(commits.size(), 3u);
  ASSERT_EQ(commits.count(merge), 1u);
  ASSERT_EQ(commits.count("\n" + second), 1u);
  ASSERT_EQ(commits.count("\n" + side), 1u);

  EXPECT_EQ(commits.at("\n" + second),
            (Record{{"commit", "\n" + second},
                    {"tree", Hash("HEAD^1^{tree}")},
                    {"parents", "[\"" + Hash("HEAD~1~1") + "\"]"},
                    {"time", "1577836800"},
                    {"author", "Test Author"},
                    {"authorEmail", "author@example.test"},
                    {"summary", "second commit"},
                    {"message",
                     "second commit\n\nThe body, line one.\nLine two.\n"}}));
  EXPECT_EQ(commits.at(merge).at("parents"),
            "[\"" + second + " " + side + "\"]");
  EXPECT_EQ(commits.at(merge).at("message"), "merge side\n\n");
}

TEST_F(LocalCommitsTest, ReadAgainOnceHeadOrBaseMoved) {
  // One run reads the commits several times; a commit made in between
  // (amending pending changes) or another base must show.
  info_.workingCopy["resolvedBaseCommit"] = Hash("HEAD~1~1");
  ASSERT_EQ(localCommiteInformation(f_.seams(), info_).size(), 3u);
  repo_.Write("f", "3\n");
  repo_.Commit("third commit");
  auto after_commit = localCommiteInformation(f_.seams(), info_);
  EXPECT_EQ(after_commit.size(), 4u);
  EXPECT_EQ(after_commit.count(Hash("HEAD")), 1u);
  EXPECT_EQ(after_commit.at(Hash("HEAD")).at("summary"), "third commit");
  repo_.Git({"commit", "-q", "--amend", "-m", "amended"});
  auto after_amend = localCommiteInformation(f_.seams(), info_);
  ASSERT_EQ(after_amend.count(Hash("HEAD")), 1u);
  EXPECT_EQ(after_amend.at(Hash("HEAD")).at("summary"), "amended");
  info_.workingCopy["resolvedBaseCommit"] = Hash("HEAD~1");
  EXPECT_EQ(localCommiteInformation(f_.seams(), info_).size(), 1u);
}

TEST_F(LocalCommitsTest, EmptyTreeBaseTakesEveryCommit) {
  info_.workingCopy["resolvedBaseCommit"] = kEmptyTreeHash;
  auto commits = localCommiteInformation(f_.seams(), info_);
  EXPECT_EQ(commits.size(), 4u);
  bool found_root = false;
  for (const auto& [key, record] : commits) {
    if (key.find(Hash("HEAD~1~1")) == std::string::npos) continue;
    found_root = true;
    EXPECT_EQ(record.at("parents"), "[\"\"]");
  }
  EXPECT_TRUE(found_root);
}

TEST_F(LocalCommitsTest, CommitLogCoversTheRange) {
  info_.workingCopy["resolvedBaseCommit"] = Hash("HEAD~1~1");
  const std::string range = getCommitLog(f_.seams(), info_);
  // First parents only: the side commit stays out.
  EXPECT_EQ(
      range + "\n",
      repo_.Git({"log", "--first-parent", "--format=medium", "HEAD~1~1..HEAD"})
          .out);
  EXPECT_EQ(range.rfind("commit " + Hash("HEAD"), 0), 0u) << range;
  EXPECT_NE(range.find("commit " + Hash("HEAD^1")), std::string::npos);
  EXPECT_EQ(range.find("commit " + Hash("HEAD^2")), std::string::npos);
  EXPECT_EQ(range.find("root commit"), std::string::npos);

  info_.workingCopy["resolvedBaseCommit"] = kEmptyTreeHash;
  const std::string all = getCommitLog(f_.seams(), info_);
  EXPECT_EQ(all, repo_.Git({"log", "--format=medium", "HEAD"}).out);
  EXPECT_NE(all.find("root commit"), std::string::npos);
  EXPECT_NE(all.find("commit " + Hash("HEAD^2")), std::string::npos);
}

TEST_F(LocalCommitsTest, UnknownBaseEnds) {
  info_.workingCopy["resolvedBaseCommit"] = std::string(40, 'f');
  EXPECT_EQ(f_.RunToExit([&] { getCommitLog(f_.seams(), info_); }), 1);
  EXPECT_EQ(f_.Out().rfind("ERROR : Failed to get commit log exit status", 0),
            0u)
      << f_.Out();
  FakeSeams g;
  g.seams().cwd = repo_.Path();
  EXPECT_EQ(g.RunToExit([&] { localCommiteInformation(g.seams(), info_); }), 1);
  EXPECT_EQ(g.Out(), "failed to get local information\n");
}

}  // namespace
}  // namespace quorin::review

/*
 * Checks the upstream walk against a real git repository whose tracking settings are written
 * straight into its configuration. The fixture prepares the branches and remote refs, Track points
 * one branch at another, and the tests compare the resulting path and what its readers say about
 * it. A last test builds paths by hand and needs no repository.
 */
#include "quorin/review/upstream_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorin/review/test_git_repo.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::TestGitRepo;
using Names = std::vector<std::string>;

// A repository with branches main, a, b, c and release, and a remote
// "origin" whose tracking refs origin/main and origin/release exist.
class UpstreamPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.Write("f", "0\n");
    repo_.Commit("root");
    for (const char* b : {"a", "b", "c", "release"}) repo_.Git({"branch", b});
    // This address is not contacted: nothing here fetches. Adding the remote also writes its fetch
    // refspec, which git needs to map refs/heads/main on the remote to refs/remotes/origin/main.
    repo_.Git({"remote", "add", "origin", "ssh://git@example.test/r.git"});
    for (const char* b : {"main", "release"}) {
      // Stands in for a fetch. The tracking ref has to exist, or git cannot resolve a branch's
      // @{upstream} to it.
      repo_.Git(
          {"update-ref", std::string("refs/remotes/origin/") + b, "HEAD"});
    }
    f_.seams().cwd = repo_.Path();
  }
  // A `remote` of "." means this same repository, so the upstream is the local branch `merge`;
  // "origin" makes it a remote branch.
  void Track(const std::string& branch, const std::string& remote,
             const std::string& merge) {
    repo_.Git({"config", "branch." + branch + ".remote", remote});
    repo_.Git({"config", "branch." + branch + ".merge", "refs/heads/" + merge});
  }

  TestGitRepo repo_;
  FakeSeams f_;
};

TEST_F(UpstreamPathTest, ReadersFollowTheTrackingChain) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> tracking;  // branch, remote, merge
    std::string start;
    Names branches;
    bool connected;
    std::string remote;
    Names cycle;
  };
  // In the last case the walk starts at b and records b to c, c to a and a to b. As b is already
  // recorded, the third hop is marked as the cycle, and getCycle returns b, c, a and b again.
  const std::vector<Case> cases = {
      {"no upstream", {}, "a", {}, false, "", {}},
      {"remote directly",
       {{"a", "origin", "release"}},
       "a",
       {"a"},
       true,
       "origin",
       {}},
      {"local then remote",
       {{"a", ".", "b"}, {"b", "origin", "main"}},
       "a",
       {"a", "b"},
       true,
       "origin",
       {}},
      {"local chain ending without upstream",
       {{"a", ".", "b"}, {"b", ".", "c"}},
       "a",
       {"a", "b"},
       false,
       "",
       {}},
      {"two-branch cycle",
       {{"a", ".", "b"}, {"b", ".", "a"}},
       "a",
       {"a", "b"},
       false,
       "",
       {"a", "b", "a"}},
      {"three-branch cycle from the middle",
       {{"a", ".", "b"}, {"b", ".", "c"}, {"c", ".", "a"}},
       "b",
       {"b", "c", "a"},
       false,
       "",
       {"b", "c", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one repository, so tracking left by the previous case would otherwise
    // lengthen or redirect this one's chain.
    for (const char* b : {"a", "b", "c"}) {
      repo_.Git(
          {"config", "--unset-all", std::string("branch.") + b + ".remote"});
      repo_.Git(
          {"config", "--unset-all", std::string("branch.") + b + ".merge"});
    }
    for (const auto& t : c.tracking) Track(t[0], t[1], t[2]);
    // The added newline checks that a branch name taken straight from git output is trimmed before
    // "@{upstream}" is appended.
    UpstreamPath path = getPathToUpstream(f_.seams(), c.start + "\n");
    EXPECT_EQ(getLocalBranches(path), c.branches);
    EXPECT_EQ(isConnectedToRemote(path), c.connected);
    EXPECT_EQ(getRemoteRemoteName(path), c.remote);
    EXPECT_EQ(getCycle(path), c.cycle);
  }
}

TEST_F(UpstreamPathTest, HopsHoldTheBranchOnTheRemoteAndTheLocalUpstream) {
  Track("a", ".", "b");
  Track("b", "origin", "release");
  UpstreamPath path = getPathToUpstream(f_.seams(), "a");
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0].second.type, "local");
  EXPECT_EQ(path[0].second.name, "b");
  EXPECT_FALSE(path[0].second.isCycle);
  EXPECT_EQ(path[1].second.type, "remote");
  EXPECT_EQ(path[1].second.name, "release");
  EXPECT_EQ(path[1].second.remote, "origin");
}

TEST_F(UpstreamPathTest, RemoteBranchNamesKeepTheirSlashes) {
  repo_.Git({"update-ref", "refs/remotes/origin/team/feature-x", "HEAD"});
  Track("a", "origin", "team/feature-x");
  UpstreamPath path = getPathToUpstream(f_.seams(), "a");
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].second.remote, "origin");
  EXPECT_EQ(path[0].second.name, "team/feature-x");
}

TEST(UpstreamPathReaders, AnEmptyPathIsNeitherConnectedNorACycle) {
  UpstreamPath path;
  EXPECT_FALSE(isConnectedToRemote(path));
  EXPECT_TRUE(getCycle(path).empty());
  EXPECT_EQ(getRemoteRemoteName(path), "");
  RecordHop(path, "a", {"local", "b", "", false});
  RecordHop(path, "b", {"local", "a", "", false});
  // Recording a again replaces its hop where it stands, so the order stays a, b while the upstream
  // becomes c.
  RecordHop(path, "a", {"local", "c", "", true});
  EXPECT_EQ(getLocalBranches(path), (Names{"a", "b"}));
  EXPECT_EQ(FindHop(path, "a")->name, "c");
  EXPECT_EQ(FindHop(path, "z"), nullptr);
}

}  // namespace
}  // namespace quorin::review

/*
 * Tests the repository search, commit lookup, tree line parsing and scratch files against real
 * folders and git repositories in temporary places. FakeSeams supplies the current directory and
 * captures output. RunToExit runs a call that may end the program and returns its exit status, or
 * -1 when the call came back normally, so fatal ends can be checked along with their messages.
 */
#include "quorin/review/working_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorin/review/test_git_repo.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using quorin::testing::TempDir;
using test_support::TestGitRepo;

// Folder names are relative to a temporary directory and start with a slash; the test puts that
// directory's path in front of them.
struct RootCase {
  const char* name;
  std::vector<std::string> git_dirs;   // folders holding a ".git" folder
  std::vector<std::string> git_files;  // folders holding a ".git" file
  std::string cwd;
  std::string root;  // "" when no repository is found
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// the struct.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class WorkingCopyRootTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(WorkingCopyRootTest, FindsTheOutermostRepository) {
  const RootCase& c = GetParam();
  TempDir tree;
  // The search also visits the folders above this one, so the expected roots hold as long as none
  // of those has a ".git" entry.
  const std::string base = tree.path();
  // This must come before the ".git" files are written, since ofstream does not create missing
  // folders: in "git_file", making /a/b/c also makes the /a/b that holds the file.
  std::filesystem::create_directories(base + c.cwd);
  for (const auto& d : c.git_dirs) {
    std::filesystem::create_directories(base + d + "/.git");
  }
  for (const auto& d : c.git_files) {
    std::ofstream(base + d + "/.git") << "gitdir: /elsewhere\n";
  }
  FakeSeams f;
  f.seams().cwd = base + c.cwd;
  information info;
  int status = f.RunToExit([&] { info = infoPhab(f.seams()); });
  if (c.root.empty()) {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(f.Out(), "No git found\n");
    return;
  }
  ASSERT_EQ(status, -1) << f.Out();
  EXPECT_EQ(info.workingDirectory, base + c.cwd);
  const std::map<std::string, std::string> expected = {
      {"localConfig", ""},
      {"localMetaDir", base + c.root + "/.git"},
      {"vcsType", "git"},
      {"vcsRoot", base + c.root},
  };
  EXPECT_EQ(info.workingCopy, expected);
}

// In "nested" both /a and /a/b/c hold a repository and the shorter path wins. In "sibling_only"
// the repository in /x is not on the path of /a/b, so the search fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkingCopyRootTest,
    ::testing::Values(RootCase{"nested", {"/a", "/a/b/c"}, {}, "/a/b/c", "/a"},
                      RootCase{
                          "inner_only", {"/a/b/c"}, {}, "/a/b/c/d", "/a/b/c"},
                      RootCase{"subfolder", {"/a"}, {}, "/a/b", "/a"},
                      RootCase{"git_file", {}, {"/a/b"}, "/a/b/c", "/a/b"},
                      RootCase{"sibling_only", {"/x"}, {}, "/a/b", ""},
                      RootCase{"none", {}, {}, "/a", ""}),
    [](const ::testing::TestParamInfo<RootCase>& i) { return i.param.name; });

TEST(WorkingCopyTest, UnknownCurrentDirectoryEnds) {
  FakeSeams f;
  f.seams().cwd = "";
  EXPECT_EQ(f.RunToExit([&] { infoPhab(f.seams()); }), 1);
  EXPECT_EQ(f.Out(), "Failed. Try again\n");
}

TEST(WorkingCopyTest, HeadCommitResolvesOrNamesTheRevision) {
  TestGitRepo repo;
  repo.Write("f", "1\n");
  repo.Commit("one");
  FakeSeams f;
  f.seams().cwd = repo.Path();
  // git ends its output with a newline, while getHeadCommit returns the bare hash.
  EXPECT_EQ(getHeadCommit(f.seams(), "HEAD") + "\n",
            repo.Git({"rev-parse", "HEAD"}).out);
  EXPECT_EQ(f.RunToExit([&] { getHeadCommit(f.seams(), "nope"); }), 1);
  EXPECT_EQ(f.Out(),
            "Unable to find any git commit named nope in this repository.\n");
}

// Lines of real git ls-tree output for a file, a folder and a submodule.
TEST(WorkingCopyTest, ParsesGitTreeLines) {
  TestGitRepo repo;
  repo.Write("dir/file with blank", "x\n");
  repo.Commit("one");
  const std::string head = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  // Mode 160000 marks a submodule entry, which records a commit hash. The repository's own head
  // serves as that hash, so no second repository is needed.
  repo.Git({"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
  // Committed as staged: "add -A" would drop the gitlink with no folder.
  repo.Git({"commit", "-q", "-m", "submodule"});
  FakeSeams f;
  // -r descends into folders and -t lists the folders as well, so the output has a tree, a blob
  // and a commit line, in the order dir, dir/file with blank, sub.
  const std::string listing = repo.Git({"ls-tree", "-r", "-t", "HEAD"}).out;
  std::vector<std::string> parsed;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto entry = parseGitTree(f.seams(), line);
    ASSERT_TRUE(entry) << line;
    ASSERT_EQ(entry->size(), 3u);
    parsed.push_back(entry->at("mode") + " " + entry->at("type") + " " +
                     entry->at("ref"));
  }
  const std::string blob =
      repo.Git({"rev-parse", "HEAD:dir/file with blank"}).out.substr(0, 40);
  const std::string tree =
      repo.Git({"rev-parse", "HEAD:dir"}).out.substr(0, 40);
  EXPECT_EQ(parsed, (std::vector<std::string>{"040000 tree " + tree,
                                              "100644 blob " + blob,
                                              "160000 commit " + head}));
  EXPECT_FALSE(parseGitTree(f.seams(), "").has_value());
}

TEST(WorkingCopyTest, RejectsLinesThatAreNotTreeEntries) {
  const std::string hash(40, 'a');
  // Apart from the first, the lines differ from a valid entry in one part: the tab, the case of
  // the hash, the type or the length of the mode.
  for (const std::string& line : std::vector<std::string>{
           "fatal: not a tree object",
           "100644 blob " + hash + " no-tab",
           "100644 blob " + std::string(40, 'A') + "\tupper-case hash",
           "100644 link " + hash + "\tunknown type",
           "10064 blob " + hash + "\tfive-digit mode",
       }) {
    // Fresh seams for each line keep the message of an earlier line out of the comparison.
    FakeSeams f;
    EXPECT_EQ(f.RunToExit([&] { parseGitTree(f.seams(), line); }), 1) << line;
    EXPECT_EQ(f.Out(), "Failed to parse output\n") << line;
  }
}

TEST(WorkingCopyTest, ScratchFilesAreMadeOnceAndReadSafely) {
  TempDir dir;
  FakeSeams f;
  // Neither .git nor the folder inside it exists yet, so the first call has to create the whole
  // chain.
  const std::string folder = dir.path() + "/.git/velmora";
  const std::string path = folder + "/update-messages.json";
  checkGitFolder(f.seams(), folder, "update-messages.json");
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(readScratchJSONFile(f.seams(), {}, path), "");

  std::ofstream(path) << R"({"12":"comment"})";
  // The second call finds the file and must leave the content just written untouched.
  checkGitFolder(f.seams(), folder, "update-messages.json");
  EXPECT_EQ(readScratchJSONFile(f.seams(), {}, path), R"({"12":"comment"})");
  EXPECT_EQ(readScratchJSONFile(f.seams(), {}, folder + "/missing.json"), "");
}

}  // namespace
}  // namespace quorin::review

// The whole way of a review range through the server and back: change
// records built from real git, sent with differential.creatediff to a
// velmora-onebox, read back with differential.querydiffs, turned into patch
// text and applied with `git apply --index` on the base commit in a fresh
// clone. The applied tree must be the head's tree, byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "quorin/review/change_records.h"
#include "quorin/review/conduit.h"
#include "quorin/review/server_patch.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_onebox.h"
#include "quorin/review/working_copy.h"
#include "quorin/sys/curl_transport.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

namespace fs = std::filesystem;
using test_support::OneboxServer;
using test_support::TestGitRepo;

// Runs one parameterised test over a table of scenarios, each a pair of functions that edit a work
// tree. The helpers below only touch files; TestGitRepo::Commit stages everything with `git add
// -A`, so deletions, mode changes and links reach git through the same step. All scenarios share
// one onebox, and each reads back its own diff by id. The remote below goes both to the onebox and
// to each repository's origin, and the test expects the lookup between them to yield a
// repositoryPHID.
constexpr char kRemote[] = "ssh://git@127.0.0.1/acme/round-trip.git";

// What a scenario builds: the base commit (or nothing for a range that
// starts before the first commit) and then the head commit.
struct Scenario {
  const char* name;
  std::function<void(TestGitRepo&)> base;  // null: no base commit
  // Runs on the tree that base left behind, so a file it does not mention stays unchanged.
  std::function<void(TestGitRepo&)> head;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the raw
// bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

void Link(TestGitRepo& repo, const std::string& target,
          const std::string& rel) {
  // The target is stored as plain text and need not exist, so scenarios may use dangling links. An
  // existing file or link has to go first, because create_symlink fails on a taken path;
  // fs::remove takes away the link itself, not what it points to.
  fs::path p = repo.Path() + "/" + rel;
  fs::create_directories(p.parent_path());
  fs::remove(p);
  fs::create_symlink(target, p);
}

void Remove(TestGitRepo& repo, const std::string& rel) {
  fs::remove(repo.Path() + "/" + rel);
}

// Git records only whether the owner may execute a regular file (100644 or 100755), so this one
// bit is enough to make a mode change.
void MakeExecutable(TestGitRepo& repo, const std::string& rel) {
  fs::permissions(repo.Path() + "/" + rel, fs::perms::owner_exec,
                  fs::perm_options::add);
}

std::string Lines(int from, int to, const std::string& tag = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += tag + " " + std::to_string(i) + "\n";
  return out;
}

// The same n and seed give the same bytes on each call. Scenarios rely on this to write identical
// content under another name, and change the seed to get unrelated content.
std::string Bytes(size_t n, unsigned seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += static_cast<char>(seed >> 16);
  }
  out[0] = '\0';  // git's binary test looks for a NUL byte
  return out;
}

// The explicit length 16 keeps the NUL bytes inside the literal; without it the string would end
// after the first 8 bytes.
const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + Bytes(200, 7);

const Scenario kScenarios[] = {
    {"modify_add_delete",
     [](TestGitRepo& r) {
       r.Write("a.txt", Lines(1, 60));
       r.Write("gone.txt", "bye\n");
     },
     [](TestGitRepo& r) {
       r.Write("a.txt", Lines(1, 9) + "changed\n" + Lines(11, 49) +
                            "also changed\n" + Lines(51, 60));
       r.Write("new.txt", "hello\n");
       Remove(r, "gone.txt");
     }},
    {"modes",
     [](TestGitRepo& r) {
       r.Write("run.sh", "echo hi\n");
       r.Write("edit.sh", "one\n");
     },
     [](TestGitRepo& r) {
       // The three files cover a mode change with no content change, a mode change together with
       // an edit, and a new file that is executable from the start.
       MakeExecutable(r, "run.sh");
       r.Write("edit.sh", "two\n");
       MakeExecutable(r, "edit.sh");
       r.Write("tool", "#!/bin/sh\n");
       MakeExecutable(r, "tool");
     }},
    {"renames",
     [](TestGitRepo& r) {
       r.Write("old.txt", Lines(1, 30));
       r.Write("edited.txt", Lines(1, 30, "row"));
     },
     [](TestGitRepo& r) {
       Remove(r, "old.txt");
       r.Write("moved/new.txt", Lines(1, 30));
       Remove(r, "edited.txt");
       // 29 of 30 rows stay the same, well above git's default 50% similarity, so this still
       // counts as a rename, but one that carries a hunk.
       r.Write("renamed.txt", Lines(1, 29, "row") + "last\n");
     }},
    {"copy_of_an_edited_source",
     [](TestGitRepo& r) { r.Write("src.txt", Lines(1, 40)); },
     [](TestGitRepo& r) {
       // The source has to change in the same commit, since git's ordinary copy detection
       // considers only changed files as sources. The copy matches the source's old content, not
       // its new one.
       r.Write("src.txt", Lines(1, 39) + "edited\n");
       r.Write("copy.txt", Lines(1, 40));
     }},
    {"rename_and_copy_of_one_source",
     [](TestGitRepo& r) { r.Write("src.txt", Lines(1, 40)); },
     [](TestGitRepo& r) {
       // One deleted source has two successors, an exact one and one with its last line changed,
       // so the patch has to use the same old content twice.
       Remove(r, "src.txt");
       r.Write("moved.txt", Lines(1, 40));
       r.Write("copied.txt", Lines(1, 39) + "copy\n");
     }},
    {"binaries",
     [](TestGitRepo& r) {
       r.Write("data.bin", Bytes(3000, 1));
       r.Write("gone.bin", Bytes(100, 2));
       r.Write("same.bin", Bytes(500, 3));
     },
     [](TestGitRepo& r) {
       r.Write("data.bin", Bytes(3000, 4));
       Remove(r, "gone.bin");
       r.Write("logo.png", kPng);
       Remove(r, "same.bin");
       // Seed 3 again, so this is same.bin under a new name with no byte changed.
       r.Write("renamed.bin", Bytes(500, 3));
     }},
    // Sizes far above the few kilobytes where an HTTP limit once cut
    // every call: -U32767 sends a whole file in its hunk.
    {"realistic_sizes",
     [](TestGitRepo& r) {
       r.Write("big.txt", Lines(1, 5000));
       r.Write("keep.bin", Bytes(20000, 5));
       r.Write("edit.bin", Bytes(20000, 6));
     },
     [](TestGitRepo& r) {
       r.Write("big.txt", Lines(1, 9) + "ten\n" + Lines(11, 2499) + "middle\n" +
                              Lines(2501, 4989) + "end\n" + Lines(4991, 5000));
       r.Write("blob.bin", Bytes(1 << 20, 8));
       Remove(r, "keep.bin");
       r.Write("moved/keep.bin", Bytes(20000, 5));
       Remove(r, "edit.bin");
       std::string edited = Bytes(20000, 6);
       // 64 of 20000 bytes differ, so the move can still be detected by similarity while the patch
       // has to carry a binary change.
       edited.replace(10000, 64, std::string(64, 'x'));
       r.Write("edited.bin", edited);
     }},
    // The old side of a binary copy or move travels on its source's record.
    {"binary_copies_and_a_multicopy",
     [](TestGitRepo& r) {
       r.Write("src.bin", Bytes(6000, 11));
       r.Write("other.bin", Bytes(6000, 12));
     },
     [](TestGitRepo& r) {
       std::string src = Bytes(6000, 11);
       // Written before the buffer is altered, so copy.bin holds the old content of src.bin while
       // src.bin itself moves on.
       r.Write("copy.bin", src);
       src.replace(100, 16, std::string(16, 'e'));
       r.Write("src.bin", src);
       Remove(r, "other.bin");
       r.Write("other-moved.bin", Bytes(6000, 12));
       std::string copy = Bytes(6000, 12);
       copy.replace(3000, 16, std::string(16, 'c'));
       r.Write("other-copy.bin", copy);
     }},
    {"empty_files",
     [](TestGitRepo& r) {
       r.Write("empty-gone", "");
       r.Write("keep.txt", "k\n");
     },
     [](TestGitRepo& r) {
       // Empty files have no lines and so no hunks; creation and deletion have to survive on the
       // file headers alone.
       Remove(r, "empty-gone");
       r.Write("empty-new", "");
       r.Write("emptied.txt", "");
     }},
    {"newlines_and_crlf",
     [](TestGitRepo& r) {
       r.Write("loses.txt", "a\nb\n");
       r.Write("gains.txt", "a\nb");
       r.Write("dos.txt", "one\r\ntwo\r\nthree\r\n");
     },
     [](TestGitRepo& r) {
       r.Write("loses.txt", "a\nb");
       r.Write("gains.txt", "a\nb\nc\n");
       r.Write("dos.txt", "one\r\n2\r\nthree\r\n");
     }},
    {"symlinks",
     [](TestGitRepo& r) {
       r.Write("target.txt", "t\n");
       Link(r, "target.txt", "link");
       r.Write("becomes-link", "was a file\n");
       Link(r, "target.txt", "becomes-file");
     },
     [](TestGitRepo& r) {
       Link(r, "elsewhere", "link");
       Link(r, "target.txt", "becomes-link");
       // Without this removal the write would follow the link and overwrite target.txt instead of
       // replacing the link with a regular file.
       Remove(r, "becomes-file");
       r.Write("becomes-file", "now a file\n");
       Link(r, "../up", "dir/new-link");
     }},
    {"odd_paths",
     [](TestGitRepo& r) { r.Write("dir with blank/a b.txt", "x\n"); },
     [](TestGitRepo& r) {
       r.Write("dir with blank/a b.txt", "y\n");
       // The literal is split because a hex escape takes as many hex digits as follow: "\xb6de"
       // would be read as one escape.
       r.Write(
           "\xc3\xbcnic\xc3\xb6"
           "de \"q\".txt",
           "u\n");
       r.Write("tab\tname.txt", "t\n");
     }},
    {"text_that_is_not_utf8",
     [](TestGitRepo& r) { r.Write("latin1.txt", "caf\xe9\n"); },
     [](TestGitRepo& r) { r.Write("latin1.txt", "caf\xe9 cr\xe8me\n"); }},
    {"user_configuration_that_changes_the_diff_text",
     [](TestGitRepo& r) {
       // The settings go into the repository's own config, which git started there reads but a
       // clone does not copy, so they affect making the diff and not applying it. The last one
       // names the command `false` as external diff program, which fails if it is ever run.
       for (auto [key, value] : {std::pair{"diff.noprefix", "true"},
                                 {"diff.mnemonicPrefix", "true"},
                                 {"diff.suppressBlankEmpty", "true"},
                                 {"core.quotePath", "false"},
                                 {"color.ui", "always"},
                                 {"color.diff", "always"},
                                 {"diff.external", "false"}}) {
         r.Git({"config", key, value});
       }
       r.Write("blank lines.txt", "a\n\n\nb\n");
       r.Write("\xc3\xa9t\xc3\xa9.txt", "x\n");
     },
     [](TestGitRepo& r) {
       r.Write("blank lines.txt", "a\n\n\nc\n");
       r.Write("\xc3\xa9t\xc3\xa9.txt", "y\n");
     }},
    {"range_from_before_the_first_commit", nullptr,
     [](TestGitRepo& r) {
       r.Write("first.txt", Lines(1, 5));
       r.Write("first.bin", Bytes(64, 9));
       Link(r, "first.txt", "first-link");
     }},
};

class RoundTrip : public ::testing::TestWithParam<Scenario> {
 protected:
  // Started once for the whole suite, as each start brings up a server with its own data
  // directory.
  static void SetUpTestSuite() { server_ = new OneboxServer(kRemote); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static OneboxServer* server_;
};
OneboxServer* RoundTrip::server_ = nullptr;

// Git ends the hashes it prints with a newline, which must not get into arguments or comparisons.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_P(RoundTrip, AppliedPatchGivesTheHeadTree) {
  const Scenario& scenario = GetParam();
  TestGitRepo repo;
  ASSERT_EQ(repo.Git({"remote", "add", "origin", kRemote}).status, 0);
  // Stands in as the base when the scenario has no first commit, so the whole head counts as
  // added.
  std::string base = kEmptyTreeHash;
  if (scenario.base) {
    scenario.base(repo);
    repo.Commit("base");
    base = Trimmed(repo.Git({"rev-parse", "HEAD"}).out);
  }
  scenario.head(repo);
  repo.Commit("head");
  // A tree hash depends on names, modes and contents but not on author, date or message, so it can
  // be compared across repositories.
  std::string head_tree = Trimmed(repo.Git({"rev-parse", "HEAD^{tree}"}).out);

  testing::FakeSeams f;
  sys::CurlTransport http;
  // Also points the seams at `http`, so the calls below go over real HTTP and `http` must outlive
  // them.
  server_->LogIn(f, http);
  f.seams().cwd = repo.Path();
  information info;
  info.workingDirectory = repo.Path();
  info.workingCopy = {{"vcsRoot", repo.Path()},
                      {"localMetaDir", repo.Path() + "/.git"},
                      {"vcsType", "git"},
                      {"localConfig", ""},
                      {"resolvedBaseCommit", base}};

  std::string patch;
  // A failure here ends the scenario with the captured output, before an incomplete patch reaches
  // git apply.
  ASSERT_EQ(f.RunToExit([&] {
    DiffRecord record = generateChanges(f.seams(), info);
    EXPECT_TRUE(record.params.count("repositoryPHID"))
        << "the onebox knows the remote";
    messageDiffCreate created =
        createDiffApi(f.seams(), record.params, record.changes);
    diffQuery bundle =
        differentialQueryDiffsApi(f.seams(), {{"ids[]", created.diffid}});
    patch = gitpatch(f.seams(), bundle, created.diffid);
  }),
            -1)
      << f.Out();

  // A fresh clone at the base (an empty repository for the empty tree).
  testing::TempDir work;
  std::string clone = work.path() + "/clone";
  if (scenario.base) {
    ASSERT_EQ(repo.Git({"clone", "-q", repo.Path(), clone}).status, 0);
    // Git() already passes -C with the source repository; a later absolute -C replaces it, so the
    // command runs in the clone.
    ASSERT_EQ(repo.Git({"-C", clone, "checkout", "-q", base}).status, 0);
  } else {
    ASSERT_EQ(repo.Git({"init", "-q", clone}).status, 0);
  }
  std::string patch_file = work.path() + "/change.patch";
  // The temporary stream closes at the end of this statement, so the patch is fully on disk before
  // git reads it. Binary mode keeps its bytes as they are.
  std::ofstream(patch_file, std::ios::binary) << patch;
  ASSERT_EQ(repo.Git({"-C", clone, "apply", "--index", patch_file}).status, 0)
      << patch;
  // write-tree builds the tree from the index, which `apply --index` has just updated, so no
  // commit is needed.
  EXPECT_EQ(Trimmed(repo.Git({"-C", clone, "write-tree"}).out), head_tree)
      << patch;
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, RoundTrip, ::testing::ValuesIn(kScenarios),
                         [](const auto& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace quorin::review

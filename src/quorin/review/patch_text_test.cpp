/*
 * Checks BuildPatch in two ways: against exact patch text, and by letting real git apply the patch
 * and comparing the resulting tree. Text and Binary make the change records, Prefixed and Numbered
 * make their contents, and Build runs cases that must not download anything. In the PatchRoundTrip
 * tests the order is fixed: write the old files, call Base, edit the files, then call
 * ExpectAppliesToHead with records of the same edits. Blobs and expected downloads must be set
 * before that last call, because it reads both.
 */
#include "quorin/review/patch_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_hunk.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using test_support::MakeHunk;
using test_support::TestGitRepo;

// A text change as the server gives it back.
Change Text(std::string type, std::string old_path, std::string current_path,
            std::vector<Hunk> hunks = {},
            std::optional<std::string> old_mode = std::nullopt,
            std::optional<std::string> new_mode = std::nullopt) {
  Change c;
  c.Type = std::move(type);
  // BuildPatch treats "2" and "3" as binary, so this value sends the record down the text hunk
  // path.
  c.FileType = "1";
  c.OldPath = std::move(old_path);
  c.CurrentPath = std::move(current_path);
  c.Hunks = std::move(hunks);
  // A mode left as nullopt is read as 100644 by BuildPatch.
  c.OldFileMode = std::move(old_mode);
  c.NewFileMode = std::move(new_mode);
  return c;
}

// Metadata values are JSON text, hence the inner quotes. An empty PHID still writes its key, with
// an empty JSON string as the value.
Change Binary(std::string type, std::string old_path, std::string current_path,
              std::string old_phid, std::string new_phid,
              std::optional<std::string> mode = "100644") {
  // One mode serves both sides, so a binary record made here causes no "old mode" and "new mode"
  // lines.
  Change c = Text(std::move(type), std::move(old_path), std::move(current_path),
                  {}, mode, mode);
  c.FileType = "3";
  c.Metadata.emplace();
  (*c.Metadata)["old:binary-phid"] = "\"" + old_phid + "\"";
  (*c.Metadata)["new:binary-phid"] = "\"" + new_phid + "\"";
  return c;
}

// Every line of `text` with `prefix` in front: the whole-file corpus the
// server keeps (git diff ran with maximal context).
std::string Prefixed(const std::string& prefix, const std::string& text) {
  // The text must be empty or end with a newline: stepping past the last newline is what brings
  // start to text.size() and ends the loop. Prefixed("+", "hello\nworld\n") gives
  // "+hello\n+world\n".
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

std::string Numbered(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// For records that need no blob. The binary copy source in Headers qualifies: it has no old side,
// so it merely describes the source and its content is not asked for.
std::string Build(std::vector<Change> changes) {
  testing::FakeSeams f;
  return BuildPatch(f.seams(), std::move(changes),
                    [](const std::string& phid, const std::string&) {
                      // ADD_FAILURE marks the test as failed but does not stop it, so an empty
                      // string is returned to let the build go on.
                      ADD_FAILURE() << "unexpected download of " << phid;
                      return std::string();
                    });
}

// Compares whole patches, so a stray or lost header line fails too. In the last case the records
// come as add p, change q, delete p; the deletion is rotated to the front and the others keep
// their order. In the multicopy case c1 is the first copy of m, so it becomes the rename, the "8"
// record is dropped and c2 stays a copy.
TEST(PatchTextTest, Headers) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::string want;
  };
  const Case cases[] = {
      {"added without mode: 100644 and /dev/null",
       {Text("1", "", "n.txt", {MakeHunk("0", "1", "+x\n")})},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n"
       "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+x\n"},
      {"added empty file: mode line only",
       {Text("1", "", "e", {}, std::nullopt, "100755")},
       "diff --git a/e b/e\nnew file mode 100755\n"},
      {"added with an old path set still comes from /dev/null",
       {Text("1", "n.txt", "n.txt", {MakeHunk("0", "1", "+x\n")})},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n"
       "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+x\n"},
      {"deleted",
       {Text("3", "d", "d", {MakeHunk("1", "0", "-x\n")})},
       "diff --git a/d b/d\ndeleted file mode 100644\n"
       "--- a/d\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"},
      {"deleted empty file with an empty mode",
       {Text("3", "d", "d", {}, "", std::nullopt)},
       "diff --git a/d b/d\ndeleted file mode 100644\n"},
      {"moved without content change: header and rename lines only",
       {Text("6", "o", "n", {MakeHunk("0", "1", Prefixed(" ", Numbered(9)))})},
       "diff --git a/o b/n\nrename from o\nrename to n\n"},
      {"copied with a change and a mode change",
       {Text("7", "o", "c", {MakeHunk("1", "1", " a\n-b\n+B\n")}, "100644",
             "100755")},
       "diff --git a/o b/c\nold mode 100644\nnew mode 100755\n"
       "copy from o\ncopy to c\n--- a/o\n+++ b/c\n@@ -1,2 +1,2 @@\n "
       "a\n-b\n+B\n"},
      {"mode change only",
       {Text("2", "s", "s", {}, "100644", "100755")},
       "diff --git a/s b/s\nold mode 100644\nnew mode 100755\n"},
      {"nothing to say: change without hunks, moved away, copy sources",
       {Text("2", "s", "s", {}, "100644", "100644"),
        Text("4", "", "o", {MakeHunk("1", "0", "-a\n-b\n")}),
        Text("5", "", "src", {}),
        Text("5", "", "src", {MakeHunk("1", "0", "-a\n-b\n")}),
        Binary("5", "", "src.bin", "", "PHID-src"),
        Text("7", "src", "dst", {MakeHunk("0", "1", " a\n b\n")})},
       "diff --git a/src b/dst\ncopy from src\ncopy to dst\n"},
      {"copy source that was changed itself",
       {Text("5", "", "src", {MakeHunk("1", "1", " a\n-b\n+B\n")})},
       "diff --git a/src b/src\n--- a/src\n+++ b/src\n"
       "@@ -1,2 +1,2 @@\n a\n-b\n+B\n"},
      {"multicopy: its first copy becomes the move",
       {Text("7", "m", "c1", {MakeHunk("0", "1", " a\n")}),
        Text("8", "", "m", {MakeHunk("1", "0", "-a\n")}),
        Text("7", "m", "c2", {MakeHunk("0", "1", " a\n")})},
       "diff --git a/m b/c1\nrename from m\nrename to c1\n"
       "diff --git a/m b/c2\ncopy from m\ncopy to c2\n"},
      {"a deletion goes before the addition of the same path",
       {Text("1", "", "p", {MakeHunk("0", "1", "+t\n")}, std::nullopt,
             "120000"),
        Text("2", "q", "q", {MakeHunk("1", "1", "-a\n+b\n")}),
        Text("3", "p", "p", {MakeHunk("1", "0", "-x\n")})},
       "diff --git a/p b/p\ndeleted file mode 100644\n"
       "--- a/p\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
       "diff --git a/p b/p\nnew file mode 120000\n"
       "--- /dev/null\n+++ b/p\n@@ -0,0 +1 @@\n+t\n"
       "diff --git a/q b/q\n--- a/q\n+++ b/q\n@@ -1 +1 @@\n-a\n+b\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Build(tc.changes), tc.want);
  }
}

// The first case has a copy, but its old path is "other" and not "m", so it cannot become the
// move. In the second the offset "one" makes the hunk builder return an error.
TEST(PatchTextTest, FatalEnds) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::string message;
  };
  const Case cases[] = {
      {"multicopy without a copy",
       {Text("8", "", "m"), Text("7", "other", "c")},
       "Failed to decompose multicopy changeset in order to generate diff.\n"},
      {"hunk offset that is not a number",
       {Text("2", "f", "f", {MakeHunk("1", "one", " a\n-b\n")})},
       "Patch failed\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fake for each case, so that Out() holds just that case's message.
    testing::FakeSeams f;
    int status = f.RunToExit([&] {
      BuildPatch(
          f.seams(), tc.changes,
          [](const std::string&, const std::string&) { return std::string(); });
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(f.Out(), tc.message);
  }
}

// The "new file mode" line is written independently of the body, so the section survives an empty
// body.
TEST(PatchTextTest, BinaryWithoutMetadataKeepsItsHeader) {
  Change c = Binary("1", "b.bin", "b.bin", "", "PHID-x");
  // Drops the whole metadata map, which differs from a map whose PHID is empty.
  c.Metadata.reset();
  testing::FakeSeams f;
  EXPECT_EQ(BuildPatch(f.seams(), {c}, nullptr),
            "diff --git a/b.bin b/b.bin\nnew file mode 100644\n");
  EXPECT_EQ(f.Out(), "no metadata found\n");
}

// Real git as the oracle: the patch built from the records the server would
// hold for base..head, applied to base, must give head's tree.
class PatchRoundTrip : public ::testing::Test {
 protected:
  // Records the state the patch will be applied to. Call it once, after the old files are written
  // and before the first edit, since the check later goes back exactly one commit.
  void Base() { repo_.Commit("base"); }

  // Commits the edited files, notes their tree, goes back to base and lets the patch redo the
  // edits.
  void ExpectAppliesToHead(std::vector<Change> changes) {
    repo_.Commit("head");
    // A tree hash depends on names, modes and contents but not on the commit, so equal hashes mean
    // equal files.
    const std::string head_tree = repo_.Git({"rev-parse", "HEAD^{tree}"}).out;
    // Puts both index and working files back to base. Without it the patch would meet files that
    // are already edited.
    ASSERT_EQ(repo_.Git({"reset", "-q", "--hard", "HEAD~1"}).status, 0);
    testing::FakeSeams f;
    std::vector<std::string> downloads;
    const std::string patch =
        BuildPatch(f.seams(), std::move(changes),
                   [&](const std::string& phid, const std::string& name) {
                     downloads.push_back(name);
                     // at() throws for an unknown PHID, so a wrong PHID cannot pass as empty
                     // content.
                     return blobs_.at(phid);
                   });
    // The patch lies beside the repository, not inside its working tree. Binary mode keeps CRLF
    // lines as they are, and the temporary stream is closed at the end of the statement, before
    // git reads the file.
    const std::string file = repo_.Path() + "/../patch.diff";
    std::ofstream(file, std::ios::binary) << patch;
    // --index updates the index along with the files, and write-tree below reads the index.
    // "nowarn" silences warnings about trailing whitespace.
    auto apply =
        repo_.Git({"apply", "--whitespace", "nowarn", "--index", "--", file});
    EXPECT_EQ(apply.status, 0) << patch;
    EXPECT_EQ(repo_.Git({"write-tree"}).out, head_tree) << patch;
    // Compares the names, the number and the order of the fetches.
    EXPECT_EQ(downloads, want_downloads_);
  }

  void Chmod(const std::string& rel, std::filesystem::perms perms) {
    std::filesystem::permissions(repo_.Path() + "/" + rel, perms);
  }
  // Stores the target as plain text, so it need not exist. It throws if the link's own path is
  // taken, which is why tests call Remove first when they replace a file.
  void Symlink(const std::string& target, const std::string& rel) {
    std::filesystem::create_symlink(target, repo_.Path() + "/" + rel);
  }
  // Removes a symlink itself and not what it points to.
  void Remove(const std::string& rel) {
    std::filesystem::remove(repo_.Path() + "/" + rel);
  }

  TestGitRepo repo_;
  // Content by PHID, or by kBaseSidePrefix plus a path for a side read from the base commit.
  std::map<std::string, std::string> blobs_;
  // File names in the order of the expected fetches. Left empty, it demands that nothing is
  // fetched.
  std::vector<std::string> want_downloads_;
};

// One patch covers edits, additions, deletions, empty files, a mode change, CRLF lines and a
// missing final newline. The unchanged same.txt must leave no section, because a bare "diff --git"
// line would make git apply fail.
TEST_F(PatchRoundTrip, TextChanges) {
  const std::string long_base = Numbered(40);
  std::string long_head = long_base;
  // The counts 7 and 8 include the newline, so each call replaces one whole line.
  long_head.replace(long_head.find("line 5\n"), 7, "five\n");
  long_head.replace(long_head.find("line 30\n"), 8, "thirty\nmore\n");
  repo_.Write("long.txt", long_base);
  repo_.Write("gone.txt", "bye\n");
  repo_.Write("empty_gone", "");
  repo_.Write("run.sh", "echo\n");
  repo_.Write("same.txt", "same\n");
  repo_.Write("crlf.txt", "a\r\nb\r\nc\r\n");
  repo_.Write("tail.txt", "x\ny");
  Base();
  repo_.Write("long.txt", long_head);
  Remove("gone.txt");
  Remove("empty_gone");
  repo_.Write("dir/new.txt", "hello\nworld\n");
  repo_.Write("empty_new", "");
  Chmod("run.sh", std::filesystem::perms(0755));
  repo_.Write("crlf.txt", "a\r\nB\r\nc\r\n");
  repo_.Write("tail.txt", "x\nz");

  // The whole file as a single hunk, with its two changes in place. BuildPatch has to cut it down
  // to context that git accepts.
  std::string long_corpus;
  for (int i = 1; i <= 40; ++i) {
    std::string line = "line " + std::to_string(i);
    if (i == 5) {
      long_corpus += "-" + line + "\n+five\n";
    } else if (i == 30) {
      long_corpus += "-" + line + "\n+thirty\n+more\n";
    } else {
      long_corpus += " " + line + "\n";
    }
  }
  ExpectAppliesToHead({
      Text("2", "long.txt", "long.txt", {MakeHunk("1", "1", long_corpus)},
           "100644", "100644"),
      Text("3", "gone.txt", "gone.txt", {MakeHunk("1", "0", "-bye\n")},
           "100644"),
      Text("3", "empty_gone", "empty_gone", {}, "100644"),
      Text("1", "", "dir/new.txt",
           {MakeHunk("0", "1", Prefixed("+", "hello\nworld\n"))}, std::nullopt,
           "100644"),
      Text("1", "", "empty_new", {}, std::nullopt, "100644"),
      Text("2", "run.sh", "run.sh", {}, "100644", "100755"),
      Text("2", "same.txt", "same.txt", {}, "100644", "100644"),
      Text("2", "crlf.txt", "crlf.txt",
           {MakeHunk("1", "1", " a\r\n-b\r\n+B\r\n c\r\n")}),
      Text("2", "tail.txt", "tail.txt",
           {MakeHunk("1", "1",
                     " x\n-y\n\\ No newline at end of file\n+z\n"
                     "\\ No newline at end of file\n")}),
  });
}

// Covers a plain move, a source that is both copied and moved, and a copy whose source is edited
// as well.
TEST_F(PatchRoundTrip, MovesAndCopies) {
  const std::string a = Numbered(20);
  const std::string m = Numbered(12);
  repo_.Write("a.txt", a);
  repo_.Write("m.txt", m);
  repo_.Write("s.txt", "s1\ns2\ns3\n");
  Base();
  Remove("a.txt");
  repo_.Write("moved/a.txt", a);
  Remove("m.txt");
  repo_.Write("c1.txt", m);
  repo_.Write("c2.txt", m + "extra\n");
  repo_.Write("s.txt", "s1\nS2\ns3\n");
  repo_.Write("s_copy.txt", "s1\ns2\ns3\n");

  // c1.txt is the one "7" record made from m.txt, so it becomes a rename beside c2.txt, which is a
  // move already. The s.txt record contains '+' and context lines, so it counts as a real edit and
  // is written out. s_copy.txt still gets "s2", because git apply takes a copy's source as it was
  // before the patch.
  ExpectAppliesToHead({
      // The server's records: moved away and multicopy sources carry their
      // whole content as removed lines; moves and copies as context.
      Text("4", "", "a.txt", {MakeHunk("1", "0", Prefixed("-", a))}),
      Text("6", "a.txt", "moved/a.txt", {MakeHunk("0", "1", Prefixed(" ", a))}),
      Text("7", "m.txt", "c1.txt", {MakeHunk("0", "1", Prefixed(" ", m))}),
      Text("8", "", "m.txt", {MakeHunk("1", "0", Prefixed("-", m))}),
      Text("6", "m.txt", "c2.txt",
           {MakeHunk("1", "1", Prefixed(" ", m) + "+extra\n")}),
      Text("5", "", "s.txt", {MakeHunk("1", "1", " s1\n-s2\n+S2\n s3\n")}),
      Text("7", "s.txt", "s_copy.txt",
           {MakeHunk("0", "1", Prefixed(" ", "s1\ns2\ns3\n"))}),
  });
}

TEST_F(PatchRoundTrip, BinariesAndSymlinks) {
  std::string img_old(300, '\0'), img_new(300, '\0'), gone(70, '\0');
  for (int i = 0; i < 300; ++i) {
    // The cast wraps at 256, so img_old runs through the byte values 0 to 255 and then 0 to 43,
    // zero bytes included.
    img_old[i] = static_cast<char>(i);
    img_new[i] = static_cast<char>(i * 7);
  }
  for (int i = 0; i < 70; ++i) gone[i] = static_cast<char>(255 - i);
  // The explicit length 10 keeps the two zero bytes, at which the literal would otherwise end.
  const std::string added = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + "tail";
  blobs_ = {{"PHID-img-old", img_old},
            {"PHID-img-new", img_new},
            {"PHID-added", added},
            {"PHID-gone", gone}};
  repo_.Write("bin/img.dat", img_old);
  repo_.Write("gone.bin", gone);
  repo_.Write("p", "plain\n");
  Symlink("t1", "link0");
  Base();
  repo_.Write("bin/img.dat", img_new);
  repo_.Write("logo.png", added);
  Remove("gone.bin");
  Symlink("dir/target.txt", "lnk");
  Remove("p");
  Symlink("p-target", "p");
  Remove("link0");
  Symlink("t2", "link0");
  // A changed binary is fetched twice, once per side. An added one needs its new side and a
  // deleted one its old side. The names leave out the directory.
  want_downloads_ = {"img.dat", "img.dat", "logo.png", "gone.bin"};

  Change image = Binary("1", "logo.png", "logo.png", "", "PHID-added");
  // Covers the other file type that BuildPatch treats as binary.
  image.FileType = "2";
  // The records for p arrive with the addition first, so git accepts the patch only once
  // BuildPatch has moved the deletion ahead. The symlinks go through text hunks that hold the
  // target without a final newline.
  ExpectAppliesToHead({
      Binary("2", "bin/img.dat", "bin/img.dat", "PHID-img-old", "PHID-img-new"),
      image,
      Binary("3", "gone.bin", "gone.bin", "PHID-gone", ""),
      Text("1", "", "lnk",
           {MakeHunk("0", "1",
                     "+dir/target.txt\n\\ No newline at end of file\n")},
           std::nullopt, "120000"),
      // git lists the deletion first; the server may not.
      Text("1", "", "p",
           {MakeHunk("0", "1", "+p-target\n\\ No newline at end of file\n")},
           std::nullopt, "120000"),
      Text("3", "p", "p", {MakeHunk("1", "0", "-plain\n")}, "100644"),
      Text("2", "link0", "link0",
           {MakeHunk("1", "1",
                     "-t1\n\\ No newline at end of file\n+t2\n"
                     "\\ No newline at end of file\n")},
           "120000", "120000"),
  });
}

// Binary moves as arcanist sends them: the old side of a move on the moved
// away record, the new side on the moved-here one; for a move with an edit
// arcanist sends no old side at all, which then comes from the base commit.
TEST_F(PatchRoundTrip, BinaryMovesWithTheOldSideOnTheSource) {
  std::string keep(500, '\0'), edit(500, '\0');
  for (int i = 0; i < 500; ++i) {
    keep[i] = static_cast<char>(i * 3);
    edit[i] = static_cast<char>(i * 5 + 1);
  }
  // Inserts four bytes in the middle, so old and new side differ in length as well: 500 against
  // 504.
  const std::string edited = edit.substr(0, 250) + "edit" + edit.substr(250);
  // The last key equals the PHID that BuildPatch makes up for edit.bin, "base:edit.bin".
  blobs_ = {{"PHID-keep-old", keep},
            {"PHID-keep-new", keep},
            {"PHID-edited", edited},
            {std::string(kBaseSidePrefix) + "edit.bin", edit}};
  repo_.Write("keep.bin", keep);
  repo_.Write("edit.bin", edit);
  Base();
  Remove("keep.bin");
  repo_.Write("moved/keep.bin", keep);
  Remove("edit.bin");
  repo_.Write("edited.bin", edited);
  // Each move fetches its old side under the old name and then its new side under the new one.
  // Both are "keep.bin" for the first move, since only the directory changes.
  want_downloads_ = {"keep.bin", "keep.bin", "edit.bin", "edited.bin"};

  // Keeps just the metadata keys that start with `side`, so the other side is absent and not
  // merely empty. rfind(side, 0) == 0 tests the start of the key, and erase returns the next
  // iterator, so the loop goes on from a valid place.
  auto only = [](Change c, const std::string& side) {
    for (auto it = c.Metadata->begin(); it != c.Metadata->end();) {
      it =
          it->first.rfind(side, 0) == 0 ? std::next(it) : c.Metadata->erase(it);
    }
    return c;
  };
  // This source has no metadata to hand over, so the edited move has to fall back to the base
  // commit.
  Change text_source = Text("4", "", "edit.bin");
  text_source.AwayPaths = {"edited.bin"};
  // The move of keep.bin stands before its source record. That works because BuildPatch indexes
  // the sources before it fills in old sides.
  ExpectAppliesToHead({
      only(Binary("6", "keep.bin", "moved/keep.bin", "", "PHID-keep-new"),
           "new:"),
      only(Binary("4", "", "keep.bin", "PHID-keep-old", ""), "old:"),
      only(Binary("6", "edit.bin", "edited.bin", "", "PHID-edited"), "new:"),
      text_source,
  });
}

}  // namespace
}  // namespace quorin::review

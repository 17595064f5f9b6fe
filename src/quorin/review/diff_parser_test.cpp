/*
 * Checks the diff parser in two ways: short hand-written texts pin down single rules and exact
 * error messages, and diffs that git writes over two commits in a temporary repository show that
 * those rules fit real output. Summary flattens a parsed file into one string, so an expectation
 * covers type, names, modes, hunk headers and lines together. The hand-written table is shared:
 * its texts go through Parse against fixed answers, then through DiffStream in pieces, with
 * Parse's result as the reference. A change that alters both forms alike is therefore caught by
 * the fixed answers, not by the streaming comparison. The git tests commit a base before the
 * change, since GitDiff compares HEAD~1 with HEAD.
 */
#include "quorin/review/diff_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorin/review/test_git_repo.h"

namespace quorin::review {
namespace {

using test_support::TestGitRepo;

// One line per file: type, names, modes, binary flag, away list, and per
// hunk its header values and the ModifyRange lines.
std::string Summary(const DiffFile& f) {
  // The mode is printed as its number and missing text as nothing, so a changed file without mode
  // lines starts "2 f.txt -> f.txt [/]".
  std::string s = std::to_string(f.Mode) + " " + f.OrigName + " -> " +
                  f.NewName + " [" + f.OldMode + "/" + f.NewMode + "]";
  if (f.Binary) s += " binary";
  if (!f.Away.empty()) {
    s += " away:";
    for (const auto& a : f.Away) s += " " + a;
  }
  for (const auto& h : f.Hunks) {
    // Offsets are the header's own text while lengths are parsed numbers: "@@ -1 +1 @@" gives
    // "@1,1 1,1:". The hunk of a pure rename has no header behind it and shows as "@,0 ,0:".
    s += " | @" + h.OldOffset + "," + std::to_string(h.OrigRange.Length) + " " +
         h.NewOffset + "," + std::to_string(h.NewRange.Length) + ":";
    // Each line keeps its diff prefix, so a context line shows two blanks, the separator and its
    // prefix. A streamed hunk has no Lines and ends at the colon.
    for (const auto& l : h.ModifyRange.Lines) s += " " + l.Content;
  }
  return s;
}

std::vector<std::string> Summaries(const Diff& d) {
  std::vector<std::string> out;
  for (const auto& f : d.Files) out.push_back(Summary(f));
  return out;
}

TEST(DiffParserTest, ParsesOneHunkWithNumberedLines) {
  const std::string text =
      "diff --git a/f.txt b/f.txt\n"
      "index 1111111..2222222 100644\n"
      "--- a/f.txt\n"
      "+++ b/f.txt\n"
      "@@ -3,3 +3,3 @@ context after the header\n"
      " keep\n"
      "-old\n"
      "+new\n"
      " tail\n";
  // The header starts both sides at 3 with three lines each, and the four hunk lines below it have
  // to be shared out between the two sides.
  auto diff = Parse(text);
  ASSERT_TRUE(diff.ok()) << ErrorText(diff.error());
  EXPECT_EQ(diff->Raw, text);
  EXPECT_EQ(Summaries(diff.value()),
            std::vector<std::string>{
                "2 f.txt -> f.txt [/] | @3,3 3,3:  keep -old +new  tail"});
  const diffHunk& h = diff->Files[0].Hunks[0];
  // Renders a line as mode:number:position:content, to check the two fields that Summary leaves
  // out.
  auto lines = [](const diffRange& r) {
    std::vector<std::string> out;
    for (const auto& l : r.Lines) {
      out.push_back(std::to_string(l.Mode) + ":" + std::to_string(l.Number) +
                    ":" + std::to_string(l.Position) + ":" + l.Content);
    }
    return out;
  };
  EXPECT_EQ(lines(h.OrigRange), (std::vector<std::string>{
                                    "2:3:1:keep", "1:4:2:old", "2:5:4:tail"}));
  EXPECT_EQ(lines(h.NewRange), (std::vector<std::string>{
                                   "2:3:1:keep", "0:4:3:new", "2:5:4:tail"}));
  EXPECT_EQ(h.ModifyRange.Lines.size(), 4u);
}

struct TextCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;  // file summaries; empty when it must fail
  std::string error;              // expected error text when it must fail
};

// Built on first use and then shared by reference between the tests that parse it whole, in pieces
// and with a callback, so a new case is run in all of these forms.
const std::vector<TextCase>& HandWrittenCases() {
  // The two overflow cases sit at the edge of int64_t: "-x" takes 9223372036854775807 itself, and
  // in the other case " a" takes ...806 and " b" ...807, so the error names the line that used up
  // the last number. In the rename and copy cases a source without a record gets one right after
  // the file that named it. That record starts as 4 or 5 and turns to 8 once a second target joins
  // its away list.
  static const std::vector<TextCase> cases = {
      {"header without lengths means one line",
       "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n",
       {"2 a -> a [/] | @1,1 1,1: -x +y"},
       ""},
      {"second hunk header is read as a hunk line",
       "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n"
       "@@ -9 +9 @@\n-p\n+q\n",
       {},
       "could not parse line mode for line: \"@@ -9 +9 @@\""},
      {"file header lines inside a hunk are hunk lines",
       "diff --git a/a b/a\n@@ -1,2 +1,2 @@\n-x\ncopy to b\n+y\n",
       {},
       "could not parse line mode for line: \"copy to b\""},
      {"mode line inside a hunk is a hunk line",
       "diff --git a/a b/a\n@@ -1 +1 @@\nold mode 100644\n",
       {},
       "could not parse line mode for line: \"old mode 100644\""},
      {"unknown line mode is quoted with escapes",
       "diff --git a/a b/a\n@@ -1 +1 @@\n*x\t\"\x01\n",
       {},
       "could not parse line mode for line: \"*x\\t\\\"\\x01\""},
      {"hunk header that matches nothing",
       "diff --git a/a b/a\n@@ -x +1 @@\n",
       {},
       "could not parse hunk header: \"@@ -x +1 @@\""},
      {"hunk number out of range",
       "diff --git a/a b/a\n@@ -99999999999999999999 +1 @@\n",
       {},
       "could not convert \"99999999999999999999\" in hunk header: value out "
       "of range"},
      {"line numbers counted past the largest number",
       "diff --git a/a b/a\n@@ -9223372036854775807 +1 @@\n-x\n-y\n",
       {},
       "hunk line number out of range after line: \"-x\""},
      {"new line numbers counted past the largest number",
       "diff --git a/a b/a\n@@ -1,2 +9223372036854775806,2 @@\n a\n b\n c\n",
       {},
       "hunk line number out of range after line: \" b\""},
      {"rename without earlier record synthesizes the source",
       "diff --git a/a b/b\nsimilarity index 100%\nrename from a\n"
       "rename to b\n",
       {"6 a -> b [/] | @,0 ,0:", "4  -> a [/] away: b | @,0 ,0:"},
       ""},
      {"binary file added",
       "diff --git a/x b/x\nnew file mode 100644\nindex 0000000..e69de29\n"
       "Binary files /dev/null and b/x differ\n",
       {"1  -> x [/100644] binary"},
       ""},
      {"binary file deleted",
       "diff --git a/x b/x\ndeleted file mode 100755\n"
       "Binary files a/x and /dev/null differ\n",
       {"3 x ->  [100755/] binary"},
       ""},
      {"renamed source copied twice stays several places",
       "diff --git a/x b/b\nrename from x\nrename to b\n"
       "diff --git a/x b/c\ncopy from x\ncopy to c\n"
       "diff --git a/x b/d\ncopy from x\ncopy to d\n",
       {"6 x -> b [/] | @,0 ,0:", "8  -> x [/] away: b c d | @,0 ,0:",
        "7 x -> c [/] | @,0 ,0:", "7 x -> d [/] | @,0 ,0:"},
       ""},
      {"copied source that is renamed later",
       "diff --git a/x b/a\ncopy from x\ncopy to a\n"
       "diff --git a/x b/z\nrename from x\nrename to z\n",
       {"7 x -> a [/] | @,0 ,0:", "8  -> x [/] away: a z | @,0 ,0:",
        "6 x -> z [/] | @,0 ,0:"},
       ""},
      {"lines before the first file are skipped",
       "junk\n@@ -1 +1 @@\n-x\n",
       {},
       ""},
  };
  return cases;
}

TEST(DiffParserTest, HandWrittenDiffs) {
  for (const auto& c : HandWrittenCases()) {
    SCOPED_TRACE(c.name);
    auto diff = Parse(c.text);
    // The error text decides whether a case must fail, not the empty `want`: the text with nothing
    // but junk before a first file has both empty and must parse to no files.
    if (!c.error.empty()) {
      ASSERT_FALSE(diff.ok());
      EXPECT_EQ(ErrorText(diff.error()), c.error);
      continue;
    }
    ASSERT_TRUE(diff.ok()) << ErrorText(diff.error());
    EXPECT_EQ(Summaries(diff.value()), c.want);
  }
}

TEST(DiffParserTest, UnquotesGitPaths) {
  // Octal escapes stand for single bytes, so \303\251 becomes the two UTF-8 bytes c3 a9.
  EXPECT_EQ(UnquoteGitPath("\"caf\\303\\251 \\\"x\\\"\\t\\\\\""),
            "caf\xc3\xa9 \"x\"\t\\");
  EXPECT_EQ(UnquoteGitPath("plain name"), "plain name");
  // Text that is not a well-formed quoted path comes back whole, its quotes and backslashes
  // included: here the closing quote is absent, and below 9 is no octal digit.
  EXPECT_EQ(UnquoteGitPath("\"unterminated"), "\"unterminated");
  EXPECT_EQ(UnquoteGitPath("\"bad \\9 escape\""), "\"bad \\9 escape\"");
}

TEST(DiffParserTest, QuotesPathsAsGitDoes) {
  EXPECT_EQ(QuoteGitPath("a/dir with blank/x.txt"), "a/dir with blank/x.txt");
  // Byte 7f has no short escape and is written in octal as \177, while the tab gets \t. The blanks
  // stay as they are, and as the line above shows, blanks alone do not bring in quotes.
  EXPECT_EQ(QuoteGitPath("b/caf\xc3\xa9 \"x\"\t\\\x7f"),
            "\"b/caf\\303\\251 \\\"x\\\"\\t\\\\\\177\"");
  // Round trip over a path that needs no quotes, one with a single escape, and one mixing control
  // bytes, a byte outside ASCII, a quote, a backslash and a blank.
  for (std::string path : {"plain", "tab\tname", "\x01\xff\"\\ \n"}) {
    EXPECT_EQ(UnquoteGitPath(QuoteGitPath(path)), path);
  }
}

// Real git output over one commit, with the options the review workflow
// uses.
struct GitCase {
  const char* name;
  // May be null when the case needs no file of its own in the first commit; `change` is called
  // without a check and must be set.
  std::function<void(TestGitRepo&)> base;
  std::function<void(TestGitRepo&)> change;
  std::vector<std::string> want;
};

void Chmod(TestGitRepo& repo, const std::string& rel) {
  // `add` keeps the bits already there. The default option would replace them, leaving the file
  // without read permission for git. The owner's execute bit is what turns git's 100644 into
  // 100755.
  std::filesystem::permissions(repo.Path() + "/" + rel,
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
}

void Remove(TestGitRepo& repo, const std::string& rel) {
  std::filesystem::remove(repo.Path() + "/" + rel);
}

void Rename(TestGitRepo& repo, const std::string& from, const std::string& to) {
  // A filesystem rename does not create directories, and "new b/x name.txt" or "moved/f1" needs
  // one. For a plain name the parent is the repository itself, which already exists, and the call
  // does nothing.
  std::filesystem::create_directories(
      std::filesystem::path(repo.Path() + "/" + to).parent_path());
  std::filesystem::rename(repo.Path() + "/" + from, repo.Path() + "/" + to);
}

const std::string kTen = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";

std::string GitDiff(TestGitRepo& repo, const std::string& context) {
  // The output format is fixed by options so that a user's git settings for prefixes, colour or
  // external diff tools cannot change it. `context` is a whole option such as "-U1". -M and -C
  // turn on the detection of renames and copies, and the final "--" keeps the revisions from being
  // read as paths.
  auto run = repo.Git({"diff", "--no-ext-diff", "--no-textconv", "--no-color",
                       "--src-prefix=a/", "--dst-prefix=b/", context, "-M",
                       "-C", "HEAD~1", "HEAD", "--"});
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns a string.
  EXPECT_EQ(run.status, 0);
  return run.out;
}

TEST(DiffParserTest, RealGitDiffs) {
  // The length is given because the first byte is zero; built from the bare literal the string
  // would be empty. A zero byte near the start also makes git treat the file as binary.
  const std::string bin("\x00\x01\x02\xff", 4);
  // Expected paths are the decoded ones, even where git writes them in quotes. A text file that is
  // added has its path in both names, while an added binary file leaves OrigName empty. Markers
  // for a missing final newline are hunk lines but do not count in the header lengths: that case
  // has lengths 2 and 2 but five lines in ModifyRange. In the CRLF case the carriage return stays
  // part of the content.
  const std::vector<GitCase> cases = {
      {"add",
       nullptr,
       [](TestGitRepo& r) { r.Write("new.txt", "a\nb\n"); },
       {"1 new.txt -> new.txt [/100644] | @0,0 1,2: +a +b"}},
      {"delete",
       [](TestGitRepo& r) { r.Write("old.txt", "x\n"); },
       [](TestGitRepo& r) { Remove(r, "old.txt"); },
       {"3 old.txt -> old.txt [100644/] | @1,1 0,0: -x"}},
      {"modify one-line file",
       [](TestGitRepo& r) { r.Write("m", "a\n"); },
       [](TestGitRepo& r) { r.Write("m", "b\n"); },
       {"2 m -> m [/] | @1,1 1,1: -a +b"}},
      {"rename",
       [&](TestGitRepo& r) { r.Write("r.txt", kTen); },
       [](TestGitRepo& r) { Rename(r, "r.txt", "s.txt"); },
       {"6 r.txt -> s.txt [/] | @,0 ,0:",
        "4  -> r.txt [/] away: s.txt | @,0 ,0:"}},
      {"copy of a changed file",
       [&](TestGitRepo& r) { r.Write("a_src.txt", kTen); },
       [&](TestGitRepo& r) {
         // With -C alone git looks for copy sources among the files changed in the same diff, so
         // the source has to be edited here for the copy to be found.
         r.Write("a_src.txt", kTen + "11\n");
         // The name sorts after a_src.txt, so the source already has its own record when the copy
         // is read; that record turns from 2 to 5 and no extra one is made.
         r.Write("z_copy.txt", kTen);
       },
       {"5 a_src.txt -> a_src.txt [/] away: z_copy.txt | @1,10 1,11:  1  2  3 "
        " 4  5  6  7  8  9  10 +11",
        "7 a_src.txt -> z_copy.txt [/] | @,0 ,0:"}},
      {"binary modified",
       [&](TestGitRepo& r) { r.Write("b.dat", bin); },
       [&](TestGitRepo& r) { r.Write("b.dat", bin + bin); },
       {"2 b.dat -> b.dat [/] binary"}},
      {"binary added",
       nullptr,
       [&](TestGitRepo& r) { r.Write("b.dat", bin); },
       {"1  -> b.dat [/100644] binary"}},
      {"mode change",
       [](TestGitRepo& r) { r.Write("run.sh", "echo\n"); },
       [](TestGitRepo& r) { Chmod(r, "run.sh"); },
       {"2 run.sh -> run.sh [100644/100755]"}},
      {"missing final newline",
       [](TestGitRepo& r) { r.Write("n.txt", "a\nb"); },
       [](TestGitRepo& r) { r.Write("n.txt", "a\nc"); },
       {"2 n.txt -> n.txt [/] | @1,2 1,2:  a -b \\ No newline at end of file "
        "+c \\ No newline at end of file"}},
      {"crlf",
       [](TestGitRepo& r) { r.Write("w.txt", "a\r\nb\r\n"); },
       [](TestGitRepo& r) { r.Write("w.txt", "a\r\nc\r\n"); },
       {"2 w.txt -> w.txt [/] | @1,2 1,2:  a\r -b\r +c\r"}},
      {"path with blanks",
       [](TestGitRepo& r) { r.Write("my file", "a\n"); },
       [](TestGitRepo& r) { r.Write("my file", "b\n"); },
       {"2 my file -> my file [/] | @1,1 1,1: -a +b"}},
      {"rename with blanks",
       [&](TestGitRepo& r) { r.Write("old name.txt", kTen); },
       [](TestGitRepo& r) { Rename(r, "old name.txt", "new b/x name.txt"); },
       {"6 old name.txt -> new b/x name.txt [/] | @,0 ,0:",
        "4  -> old name.txt [/] away: new b/x name.txt | @,0 ,0:"}},
      {"quoted non-ascii path added",
       nullptr,
       [](TestGitRepo& r) { r.Write("caf\xc3\xa9 \"q\".txt", "a\n"); },
       {"1 caf\xc3\xa9 \"q\".txt -> caf\xc3\xa9 \"q\".txt [/100644] | @0,0 "
        "1,1: +a"}},
      {"quoted non-ascii rename",
       [&](TestGitRepo& r) { r.Write("\xc3\xa9t\xc3\xa9", kTen); },
       [](TestGitRepo& r) { Rename(r, "\xc3\xa9t\xc3\xa9", "plain"); },
       {"6 \xc3\xa9t\xc3\xa9 -> plain [/] | @,0 ,0:",
        "4  -> \xc3\xa9t\xc3\xa9 [/] away: plain | @,0 ,0:"}},
      {"quoted binary added",
       nullptr,
       [&](TestGitRepo& r) { r.Write("\xc3\xa9 x.bin", bin); },
       {"1  -> \xc3\xa9 x.bin [/100644] binary"}},
      {"two distant changes stay in one hunk",
       [&](TestGitRepo& r) { r.Write("t", kTen + kTen); },
       [&](TestGitRepo& r) { r.Write("t", "one\n" + kTen + kTen + "end\n"); },
       {"2 t -> t [/] | @1,20 1,22: +one  1  2  3  4  5  6  7  8  9  10  1  2 "
        " 3  4  5  6  7  8  9  10 +end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGitRepo repo;
    // Gives the base commit some content even when `base` is null. It is the same in both commits,
    // so it does not appear in the diff.
    repo.Write("keep", "k\n");
    // Calling an empty std::function would throw.
    if (c.base) c.base(repo);
    repo.Commit("base");
    c.change(repo);
    repo.Commit("change");
    // The wide context makes git join distant changes into a single hunk, which the parser needs,
    // as it rejects a second hunk header in a file.
    std::string text = GitDiff(repo, "-U32767");
    auto diff = Parse(text);
    ASSERT_TRUE(diff.ok()) << ErrorText(diff.error()) << "\n" << text;
    EXPECT_EQ(Summaries(diff.value()), c.want) << text;
  }
}

// What DiffStream gives for `text` handed over in pieces of `piece` bytes.
Result<Diff> Streamed(const std::string& text, size_t piece) {
  DiffStream stream;
  // `piece` must be above zero or the loop would not advance. The last piece may be shorter, since
  // substr stops at the end of the text.
  for (size_t at = 0; at < text.size(); at += piece) {
    stream.Feed(std::string_view(text).substr(at, piece));
  }
  return stream.Finish();
}

// The streamed form against Parse's: the same files and hunk headers, and
// each hunk's text and counts equal to its three line lists.
void ExpectSameAsParse(const std::string& text, size_t piece) {
  SCOPED_TRACE("pieces of " + std::to_string(piece));
  auto whole = Parse(text);
  auto streamed = Streamed(text, piece);
  // A failed parse has no files to compare, so both forms must first agree on success; when both
  // fail, their error texts must match.
  ASSERT_EQ(whole.ok(), streamed.ok());
  if (!whole.ok()) {
    EXPECT_EQ(ErrorText(streamed.error()), ErrorText(whole.error()));
    return;
  }
  EXPECT_TRUE(streamed->Raw.empty());
  ASSERT_EQ(streamed->Files.size(), whole->Files.size());
  for (size_t i = 0; i < whole->Files.size(); ++i) {
    // A copy, because its line lists are emptied below before the summaries are compared.
    DiffFile want = whole->Files[i];
    const DiffFile& got = streamed->Files[i];
    ASSERT_EQ(got.Hunks.size(), want.Hunks.size()) << Summary(want);
    for (size_t k = 0; k < want.Hunks.size(); ++k) {
      diffHunk& h = want.Hunks[k];
      const HunkText& t = got.Hunks[k].Text;
      std::string corpus;
      // Rebuilds the streamed text from single lines. The newline is added after each one, so a
      // text that ends in "+y" without a newline still gives "+y\n".
      for (const auto& l : h.ModifyRange.Lines) corpus += l.Content + "\n";
      EXPECT_EQ(t.Corpus, corpus) << Summary(want);
      // The counts are held against the lists that Parse really filled, not against the lengths
      // claimed in the hunk header.
      EXPECT_EQ(t.OrigLines, static_cast<int64_t>(h.OrigRange.Lines.size()));
      EXPECT_EQ(t.NewLines, static_cast<int64_t>(h.NewRange.Lines.size()));
      EXPECT_EQ(t.ModifyLines,
                static_cast<int64_t>(h.ModifyRange.Lines.size()));
      EXPECT_TRUE(got.Hunks[k].ModifyRange.Lines.empty());
      // The rest of the hunk as Parse has it.
      h.OrigRange.Lines.clear();
      h.NewRange.Lines.clear();
      // Without this Summary would print Parse's lines for `want` and none for `got`, whose lines
      // are in Text.
      h.ModifyRange.Lines.clear();
    }
    EXPECT_EQ(Summary(got), Summary(want));
  }
}

TEST(DiffParserTest, StreamedInPiecesParsesAsTheWholeText) {
  for (const auto& c : HandWrittenCases()) {
    SCOPED_TRACE(c.name);
    // The small sizes cut through prefixes, headers and newlines; the largest is longer than any
    // of these texts and hands each over in one piece.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{1} << 20}) {
      ExpectSameAsParse(c.text, piece);
    }
  }
  // A last line without its newline, cut anywhere.
  ExpectSameAsParse("diff --git a/a b/a\n@@ -1 +1 @@\n-x\n+y", 3);
}

// Each section is reported once, in order, as soon as it ends, with its
// lines final: what is taken from it then is all of its corpus. Records
// the parser makes up (sources of moves and copies) have no section.
TEST(DiffParserTest, StreamReportsEachSectionWhenItEnds) {
  for (const auto& c : HandWrittenCases()) {
    SCOPED_TRACE(c.name);
    auto whole = Parse(c.text);
    // Texts that must fail are left out here; the comparison with Parse above covers their errors.
    if (!whole.ok()) continue;
    // Counted from the text itself, independently of the parser. The rename followed by two copies
    // has 3 sections but 4 files, as the source's record has no section.
    size_t sections = 0;
    for (size_t at = 0; at != std::string::npos;
         at = c.text.find("\ndiff ", at + 1)) {
      // Position 0 is the start of the text, while each later hit is the newline before "diff ",
      // hence the step of one. The check at 0 leaves the junk text with no sections.
      if (c.text.compare(at == 0 ? 0 : at + 1, 5, "diff ") == 0) ++sections;
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      DiffStream stream;
      std::vector<size_t> ended;
      std::vector<std::string> taken;
      stream.OnFileEnd([&](size_t i, DiffFile& file) {
        ended.push_back(i);
        std::string corpus;
        for (diffHunk& h : file.Hunks) {
          corpus += h.Text.Corpus;
          // Takes the text away in the middle of parsing, as a caller may, so the check after
          // Finish can tell whether anything was written to the hunk later.
          std::string().swap(h.Text.Corpus);
        }
        taken.push_back(corpus);
      });
      for (size_t at = 0; at < c.text.size(); at += piece) {
        stream.Feed(std::string_view(c.text).substr(at, piece));
      }
      // The last section ends with the text.
      EXPECT_EQ(ended.size(), sections == 0 ? 0 : sections - 1);
      auto streamed = stream.Finish();
      ASSERT_TRUE(streamed.ok());
      // Must hold before the loop, which uses these entries as indexes into both file lists.
      ASSERT_EQ(ended.size(), sections);
      for (size_t k = 0; k < ended.size(); ++k) {
        if (k > 0) {
          // Strictly rising indexes rule out a file reported twice. Gaps are allowed: rename,
          // copy, copy reports 0, 2 and 3, since 1 is the made-up source.
          EXPECT_LT(ended[k - 1], ended[k]);
        }
        std::string corpus;
        for (const diffHunk& h : whole->Files[ended[k]].Hunks) {
          for (const auto& l : h.ModifyRange.Lines) corpus += l.Content + "\n";
        }
        EXPECT_EQ(taken[k], corpus) << ended[k];
        for (const diffHunk& h : streamed->Files[ended[k]].Hunks) {
          EXPECT_TRUE(h.Text.Corpus.empty());
        }
      }
    }
  }
}

TEST(DiffParserTest, StreamedRangeOfTwoThousandFiles) {
  TestGitRepo repo;
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  for (int i = 0; i < 2000; ++i) {
    // A hundred files per directory, so file 250 is d2/f250. The number in the first line makes
    // each content unique, which lets git pair a moved file with its own source.
    repo.Write("d" + std::to_string(i / 100) + "/f" + std::to_string(i),
               "file " + std::to_string(i) + "\n" + kTen);
  }
  repo.Write("big.txt", big);
  repo.Commit("base");
  // Even numbers are edited, 1000 files in all.
  for (int i = 0; i < 2000; i += 2) {
    repo.Write("d" + std::to_string(i / 100) + "/f" + std::to_string(i),
               "file " + std::to_string(i) + "\nedited\n" + kTen);
  }
  // Takes 1, 21, 41 up to 1981, which are 100 odd numbers, so no file is both edited and moved.
  for (int i = 1; i < 2000; i += 20) {
    Rename(repo, "d" + std::to_string(i / 100) + "/f" + std::to_string(i),
           "moved/f" + std::to_string(i));
  }
  // Changes at both ends of 5000 lines put the whole file into one hunk, and the last line has no
  // newline.
  repo.Write("big.txt", "first\n" + big + "last");
  // The length keeps the leading zero byte, which makes this a binary file; its megabyte of
  // content does not appear in the diff as text lines.
  repo.Write("bin.dat", std::string("\0\1\2", 3) + std::string(1 << 20, 'b'));
  repo.Commit("change");
  const std::string text = GitDiff(repo, "-U32767");
  ASSERT_GT(text.size(), 100000u);
  auto diff = Parse(text);
  ASSERT_TRUE(diff.ok()) << ErrorText(diff.error());
  // 1000 edited files, two records for each of the 100 moves, and one each for big.txt and
  // bin.dat: 1202.
  EXPECT_EQ(diff->Files.size(), 1000u + 2 * 100u + 2u);
  // Pieces as a pipe gives them, odd ones that cut lines and headers
  // anywhere, and one byte at a time.
  for (size_t piece : {size_t{65536}, size_t{4093}, size_t{1}}) {
    ExpectSameAsParse(text, piece);
  }
}

// The raw lines git writes first announce every file the sections give,
// the sources of moves and copies included.
TEST(DiffParserTest, RawLinesAnnounceTheFiles) {
  TestGitRepo repo;
  repo.Write("edited", kTen);
  // The extra first line keeps this content different from "edited", so the move and the copy each
  // have one exact source.
  repo.Write("moved", "moved\n" + std::string(kTen));
  repo.Write("deleted", "gone\n");
  repo.Commit("base");
  repo.Write("edited", std::string(kTen) + "more\n");
  // Equals the old content of "edited", which is changed in the same commit and can therefore be
  // its source. "copy" sorts before "edited", so the source's record is made before the section of
  // "edited" is read; the count of 7 below depends on that order.
  repo.Write("copy", kTen);
  Rename(repo, "moved", "dir/moved");
  std::filesystem::remove(repo.Path() + "/deleted");
  repo.Write("added", "new\n");
  repo.Commit("change");
  // -U also asks for the patch, so git writes the raw lines first and the sections after them.
  auto run = repo.Git({"diff", "--no-color", "-U32767", "-M", "-C", "--raw",
                       "--no-abbrev", "HEAD~1", "HEAD", "--"});
  ASSERT_EQ(run.status, 0);
  DiffStream stream;
  int raw_lines = 0;
  stream.OnRawLine([&](std::string_view) { ++raw_lines; });
  stream.Feed(run.out);
  auto diff = stream.Finish();
  ASSERT_TRUE(diff.ok()) << ErrorText(diff.error());
  // One line each for added, copy, deleted, dir/moved and edited.
  EXPECT_EQ(raw_lines, 5);
  EXPECT_EQ(diff->Files.size(), 7u);  // the copy's and the move's sources
  // Five raw lines, with one more file for the copy and one for the move, make 7.
  EXPECT_EQ(stream.ExpectedFiles(), diff->Files.size());
}

TEST(DiffParserTest, RealGitSecondHunkFails) {
  TestGitRepo repo;
  repo.Write("t", kTen + kTen);
  repo.Commit("base");
  repo.Write("t", "one\n" + kTen + kTen + "end\n");
  repo.Commit("change");
  auto diff = Parse(GitDiff(repo, "-U1"));
  ASSERT_FALSE(diff.ok());
  EXPECT_EQ(ErrorText(diff.error()),
            "could not parse line mode for line: \"@@ -20 +21,2 @@\"");
}

}  // namespace
}  // namespace quorin::review

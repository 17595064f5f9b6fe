/*
 * Checks the line splitter, the finished patch body and the fields of single small hunks against
 * values worked out by hand. Most inputs come from Context and MakeHunk, with numbered context
 * lines, so an expected body shows exactly which lines were kept. The last tests cover offsets
 * that cannot be parsed and offsets whose sums leave the int64 range.
 */
#include "quorin/review/hunk_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorin/review/test_hunk.h"

namespace quorin::review {
namespace {

// `count` context lines named prefix1, prefix2, ...
std::string Context(const std::string& prefix, int count) {
  // The leading space marks an unchanged line in the unified format.
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += " " + prefix + std::to_string(i) + "\n";
  }
  return out;
}

using test_support::MakeHunk;

TEST(HunkSplitterTest, SplitsLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Runs of newlines collapse, but "\r\n" still yields a line, since the carriage return makes it
  // non-empty.
  const Case cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\n\n\nb\n", {"a", "b"}},
      {" a\r\n-b\r\n", {" a\r", "-b\r"}},
      {"\r\n", {"\r"}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(phutil_split_lines(tc.text), tc.want) << tc.text;
  }
}

// Expected bodies are worked out by hand from the line numbers of each side.
TEST(HunkSplitterTest, RecutsHunks) {
  struct Case {
    const char* name;
    // The hunks of one case share a body but not their counting: each starts again from its own
    // offsets, as the second hunk of the 8-and-9-lines case shows.
    std::vector<Hunk> hunks;
    std::string want;
  };
  const Case cases[] = {
      {"two changes 10 lines apart give two hunks with 3 lines of context",
       {MakeHunk("1", "1",
                 Context("c", 5) + "-a\n+A\n" + Context("m", 10) + "-b\n+B\n" +
                     Context("e", 5))},
       "@@ -3,7 +3,7 @@\n c3\n c4\n c5\n-a\n+A\n m1\n m2\n m3\n"
       "@@ -14,7 +14,7 @@\n m8\n m9\n m10\n-b\n+B\n e1\n e2\n e3\n"},
      {"two changes 6 lines apart stay one hunk",
       {MakeHunk("1", "1",
                 Context("c", 5) + "-a\n+A\n" + Context("m", 6) + "-b\n+B\n" +
                     Context("e", 5))},
       "@@ -3,14 +3,14 @@\n c3\n c4\n c5\n-a\n+A\n" + Context("m", 6) +
           "-b\n+B\n e1\n e2\n e3\n"},
      {"8 unchanged lines between still one hunk, 9 split it",
       {MakeHunk("1", "1", "-a\n" + Context("m", 8) + "-b\n"),
        MakeHunk("1", "1", "-a\n" + Context("m", 9) + "-b\n")},
       "@@ -1,10 +1,8 @@\n-a\n" + Context("m", 8) + "-b\n" +
           "@@ -1,4 +1,3 @@\n-a\n m1\n m2\n m3\n"
           "@@ -8,4 +7,3 @@\n m7\n m8\n m9\n-b\n"},
      {"one change inside 20 context lines: 7 lines, offsets moved forward",
       {MakeHunk("1", "1", Context("c", 10) + "+x\n" + Context("d", 10))},
       "@@ -8,6 +8,7 @@\n c8\n c9\n c10\n+x\n d1\n d2\n d3\n"},
      {"offsets of a hunk that starts later in the file",
       {MakeHunk("100", "90", Context("c", 4) + "-a\n" + Context("d", 2))},
       "@@ -101,6 +91,5 @@\n c2\n c3\n c4\n-a\n d1\n d2\n"},
      {"no-newline markers count toward neither length; length 1 bare",
       {MakeHunk("1", "1",
                 "-old\n\\ No newline at end of file\n+new\n"
                 "\\ No newline at end of file\n")},
       "@@ -1 +1 @@\n-old\n\\ No newline at end of file\n+new\n"
       "\\ No newline at end of file\n"},
      {"added file: old length 0 written as ,0",
       {MakeHunk("0", "1", "+a\n+b\n")},
       "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"deleted one-line file",
       {MakeHunk("1", "0", "-a\n")},
       "@@ -1 +0,0 @@\n-a\n"},
      {"symlink target without final newline",
       {MakeHunk("0", "1", "+target\n\\ No newline at end of file\n")},
       "@@ -0,0 +1 @@\n+target\n\\ No newline at end of file\n"},
      {"carriage returns stay at the end of their lines",
       {MakeHunk("1", "1", " a\r\n-b\r\n+B\r\n c\r\n")},
       "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n"},
      {"only context (a pure rename) gives nothing",
       {MakeHunk("0", "1", Context("c", 30))},
       ""},
      {"empty corpus gives nothing", {MakeHunk("1", "1", "")}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto body = buildHunkChanges(tc.hunks);
    ASSERT_TRUE(body.ok()) << ErrorText(body.error());
    EXPECT_EQ(body.value(), tc.want);
  }
}

// Uses different offsets and an unequal number of removed and added lines, so that mixing up the
// two sides would show in the fields.
TEST(HunkSplitterTest, SmallHunkFields) {
  auto small = breakHunkIntoSmallHunks(MakeHunk(
      "5", "7", Context("c", 4) + "-a\n-b\n+B\n" + Context("d", 12) + "+z\n"));
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->size(), 2u);
  auto fields = [](const Hunk& h) {
    return std::vector<std::string>{h.OldOffset, h.NewOffset, h.OldLength,
                                    h.NewLength};
  };
  // The hunk starts at index 1, so 5 and 7 become 6 and 8. It has nine lines; less one added the
  // old length is 8, less two removed the new one is 7.
  EXPECT_EQ(fields(small.value()[0]),
            (std::vector<std::string>{"6", "8", "8", "7"}));
  EXPECT_EQ(small.value()[0].Corpus,
            " c2\n c3\n c4\n-a\n-b\n+B\n d1\n d2\n d3\n");
  // Ten lines are consumed by then, which moves the offsets to 14 and 15. The second hunk begins
  // six lines further on, at index 16, giving 20 and 21; its four lines include one added, so the
  // lengths are 3 and 4.
  EXPECT_EQ(fields(small.value()[1]),
            (std::vector<std::string>{"20", "21", "3", "4"}));
  EXPECT_EQ(small.value()[1].Corpus, " d10\n d11\n d12\n+z\n");
}

TEST(HunkSplitterTest, RejectsOffsetsThatAreNotNumbers) {
  // Covers a letter, an empty text, a sign, trailing junk and a number too large for int64; one
  // bad side is enough to fail.
  for (const auto& [old_offset, new_offset] :
       std::vector<std::pair<std::string, std::string>>{
           {"x", "1"},
           {"1", ""},
           {"-1", "1"},
           {"1a", "1"},
           {"1", "99999999999999999999"}}) {
    SCOPED_TRACE(old_offset + " " + new_offset);
    EXPECT_FALSE(
        breakHunkIntoSmallHunks(MakeHunk(old_offset, new_offset, "+a\n")).ok());
    EXPECT_FALSE(
        buildHunkChanges({MakeHunk(old_offset, new_offset, "+a\n")}).ok());
  }
}

TEST(HunkSplitterTest, OffsetsNearTheLargestNumberAreErrorsNotWraparound) {
  const std::string kMax = "9223372036854775807";
  // Context before the change moves the small hunk's start past the offset,
  // and the lines after it move the next one further.
  for (const auto& [old_offset, new_offset] :
       std::vector<std::pair<std::string, std::string>>{
           {kMax, "1"}, {"1", kMax}, {"9223372036854775805", "1"}}) {
    SCOPED_TRACE(old_offset + " " + new_offset);
    // The change is at index 5, so the small hunk starts 2 past the offset. From the largest
    // number that already overflows; from two below it the start just fits, but the ten lines
    // consumed push the following offset over the limit.
    const Hunk hunk =
        MakeHunk(old_offset, new_offset,
                 Context("c", 5) + "-a\n+b\n" + Context("d", 12) + "-e\n");
    auto small = breakHunkIntoSmallHunks(hunk);
    ASSERT_FALSE(small.ok());
    EXPECT_NE(ErrorText(small.error()).find("out of range"), std::string::npos);
    EXPECT_FALSE(buildHunkChanges({hunk}).ok());
  }
  // Up to the largest number itself is fine.
  auto small =
      breakHunkIntoSmallHunks(MakeHunk("9223372036854775800", "1", "-a\n"));
  // One line is consumed, so the following offset ends in 801 and still fits.
  ASSERT_TRUE(small.ok()) << ErrorText(small.error());
  EXPECT_EQ(small.value()[0].OldOffset, "9223372036854775800");
}

}  // namespace
}  // namespace quorin::review

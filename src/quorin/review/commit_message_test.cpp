/*
 * Checks the commit text helpers on literal input against exact strings, so every space and
 * newline in an expectation counts. The table-driven tests stream the input into the failure text,
 * because the line in the shared loop would not tell which case broke. One test passes a message
 * split out by parseDiff on to newFromRawCorpus, the way the two fit together. Each test builds
 * its own input, so their order does not matter.
 */
#include "quorin/review/commit_message.h"

#include <gtest/gtest.h>

namespace quorin::review {
namespace {

TEST(NewFromRawCorpus, TheLastRevisionLineNamesTheRevision) {
  struct Case {
    const char* corpus;
    const char* id;
  } cases[] = {
      {"Title\n\nDifferential Revision: http://h/D7\n"
       "Differential Revision: http://h/D9\n",
       "9"},
      {"T\nDifferential Revision: https://review.onebox.test/D123", "123"},
      // No "/D": the whole line, which is no number.
      {"T\nDifferential Revision: D7", "Differential Revision: D7"},
      {"T\n  Differential   Revision:   http://h/D5", "5"},
      // Only the first word, or the words elsewhere in the line.
      {"T\nDifferential D5\nSee Differential Revision: http://h/D6", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    differentialCommitMessage message = newFromRawCorpus(c.corpus);
    EXPECT_EQ(message.revisionID, c.id) << c.corpus;
    EXPECT_EQ(message.rawCorpus, c.corpus);
  }
}

TEST(ParseDiff, SplitsAMediumLogIntoCommits) {
  const std::string log =
      "commit 1111\n"
      "Author: Jane Doe <jane@x>\n"
      "Date:   Tue Dec 15 09:00:00 2026 +0000\n"
      "\n"
      "    Second change\n"
      "    \n"
      "    Differential Revision: http://h/D4\n"
      "\n"
      "commit 2222\n"
      "Author: Jo <jo@x>\n"
      "Date:   Mon Dec 14 09:00:00 2026 +0000\n"
      "\n"
      "    First change\n";
  std::vector<CommitParser> commits = parseDiff(log);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].commitHash, "1111");
  EXPECT_EQ(commits[0].author, " Jane Doe <jane@x>");
  // Each word is added after one space, so the three spaces that follow "Date:" in the log shrink
  // to a single leading one.
  EXPECT_EQ(commits[0].date, " Tue Dec 15 09:00:00 2026 +0000");
  // The line of four spaces inside the message is gone because it holds no words, while the other
  // lines keep their indentation.
  EXPECT_EQ(commits[0].message,
            "    Second change\n    Differential Revision: http://h/D4\n");
  // The revision line is still indented here; it matches because its words are compared, not its
  // first characters.
  EXPECT_EQ(newFromRawCorpus(commits[0].message).revisionID, "4");
  EXPECT_EQ(commits[1].commitHash, "2222");
  EXPECT_EQ(commits[1].message, "    First change\n");

  // The push after the loop has no condition, so a log without lines still yields one record.
  std::vector<CommitParser> empty = parseDiff("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].commitHash, "");
  EXPECT_EQ(empty[0].message, "");
}

TEST(ParseDiff, TwoThousandCommitsKeepTheirOrder) {
  std::string log;
  for (int i = 0; i < 2000; ++i) {
    log += "commit " + std::to_string(i) +
           "\nAuthor: A <a@x>\nDate:   now\n\n    message " +
           std::to_string(i) + "\n\n";
  }
  std::vector<CommitParser> commits = parseDiff(log);
  ASSERT_EQ(commits.size(), 2000u);
  // The last record is the one pushed after the loop, so index 1999 covers that step as well as
  // the order.
  EXPECT_EQ(commits[1999].commitHash, "1999");
  EXPECT_EQ(commits[1999].message, "    message 1999\n");
}

TEST(IgnoreComment, DropsEmptyAndCommentLines) {
  // A "#" counts only as the first character of a line, so the indented one stays. The last input
  // line has no newline but gains one in the output.
  EXPECT_EQ(ignoreComment("Title\n\n# comment\nbody # kept\n#\n  # kept too"),
            "Title\nbody # kept\n  # kept too\n");
  EXPECT_EQ(ignoreComment("# only\n\n#"), "");
}

TEST(AddTemplate, NamesTheBranchAndTheCommits) {
  // "M\n" ends its line, so the first "#" starts a new one. The result itself ends without a
  // newline.
  EXPECT_EQ(
      addTemplate("M\n", "topic", {"0123456789ab one", "ba9876543210 two"}),
      "M\n# NEW DIFFERENTIAL REVISION\n"
      "# Describe the changes in this new revision.\n#\n"
      "# Included commits in branch topic#\n"
      "#       0123456789ab one\n#       ba9876543210 two\n"
      "#\n# If you intended to update an existing revision, use:\n#\n"
      "#   $ quorin git diff --update <revision_id>");
}

TEST(RevisionNumberFromArgument, AcceptsDNumberAndNumber) {
  struct Case {
    const char* value;
    const char* number;
    const char* error;
  } cases[] = {
      {"D12", "12", ""},
      {"12", "12", ""},
      {"7", "", "ERROR : Revision ID not provided"},
      {"", "", "ERROR : Revision ID not provided"},
      {"Dx", "", "ERROR : Check revision_id."},
      {"D", "", "ERROR : Revision ID not provided"},
      {"D1x", "", "ERROR : Check revision_id."},
      {"-12", "", "ERROR : Check revision_id."},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message from an earlier case cannot leak into the next. For
    // accepted values the expected "" shows that no error was written.
    std::string error;
    EXPECT_EQ(RevisionNumberFromArgument(c.value, &error), c.number) << c.value;
    EXPECT_EQ(error, c.error) << c.value;
  }
}

}  // namespace
}  // namespace quorin::review

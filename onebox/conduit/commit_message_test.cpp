/*
 * Checks that a commit message can be taken apart into fields, that revision numbers are read from
 * several spellings, and that a rendered message parses back to what it was made from. The parsing
 * tests run tables of cases through the parser and compare its JSON answer member by member. The
 * rendering tests compare the exact text, blank lines included, so a change in layout fails here
 * even if the parser would still accept it. The tests share one constant user list and base
 * address and keep no state between them.
 */
#include "onebox/conduit/commit_message.h"

#include <gtest/gtest.h>

namespace onebox::conduit {
namespace {

// The parser turns names into the PHIDs given here. The cases write "@Bob" for the user "bob", so
// a leading "@" and the case of letters must not matter.
const std::vector<User> kUsers = {
    {"PHID-USER-alice", "t", "alice", "Alice A", "a@x"},
    {"PHID-USER-bob", "t", "bob", "Bob B", "b@x"},
};
constexpr char kBase[] = "http://127.0.0.1:9";

// The title can come from the first line or from an explicit "Title:" label, and label synonyms
// such as "Tested:" and "reviewer:" fill the same fields as the usual ones.
TEST(ParseCommitMessage, ReadsFieldsAsPhabricatorWritesThem) {
  struct Case {
    const char* corpus;
    bool partial;
    const char* title;
    const char* summary;
    const char* test_plan;
    std::vector<std::string> reviewers;
    // Counts errors rather than naming them: an empty message gives 2 in a full parse, one for the
    // title and one for the test plan, and 0 in a partial one.
    size_t errors;
  } cases[] = {
      {"Fix the parser\n\nLonger words.\nTwo lines.\n\nTest Plan: ran it\n"
       "Reviewers: alice, @Bob\nSubscribers: bob",
       false,
       "Fix the parser",
       "Longer words.\nTwo lines.",
       "ran it",
       {"PHID-USER-alice", "PHID-USER-bob"},
       0},
      // Labels in any case and spacing; a field runs to the next label.
      {"T\nsummary: s1\ns2\nTEST   plan:\n  multi\n  line\nreviewer: bob",
       false,
       "T",
       "s1\ns2",
       "multi\n  line",
       {"PHID-USER-bob"},
       0},
      {"Title: explicit\nSummary: x\nTested: yes",
       false,
       "explicit",
       "x",
       "yes",
       {},
       0},
      // Missing title and test plan: errors unless partial.
      {"", false, "", "", "", {}, 2},
      {"", true, "", "", "", {}, 0},
      {"Only a title", false, "Only a title", "", "", {}, 1},
      {"Only a title", true, "Only a title", "", "", {}, 0},
      // An unknown reviewer is an error even for a partial parse.
      {"T\nTest Plan: p\nReviewers: alice, nobody",
       true,
       "T",
       "",
       "p",
       {"PHID-USER-alice"},
       1},
      // A line that only looks like a label belongs to the text.
      {"Note: not a field\nbody",
       false,
       "Note: not a field",
       "body",
       "",
       {},
       1},
  };
  for (const Case& c : cases) {
    Json parsed = ParseCommitMessage(c.corpus, kUsers, c.partial, kBase);
    SCOPED_TRACE(c.corpus);
    EXPECT_EQ(parsed["fields"]["title"], c.title);
    EXPECT_EQ(parsed["fields"]["summary"], c.summary);
    EXPECT_EQ(parsed["fields"]["testPlan"], c.test_plan);
    // Compared as a JSON array, so the order of the reviewers counts as well as their PHIDs.
    EXPECT_EQ(parsed["fields"]["reviewerPHIDs"], Json(c.reviewers));
    EXPECT_EQ(parsed["errors"].size(), c.errors) << parsed["errors"];
    // Asked with contains(), because operator[] on a mutable JSON object would insert the missing
    // key as null.
    EXPECT_FALSE(parsed["fields"].contains("revisionID"));
  }
  // A partial parse keeps the missing test plan out of the errors, so the unknown user is the
  // entry at index 0.
  Json unknown = ParseCommitMessage("T\nReviewers: ghost", kUsers, true, kBase);
  EXPECT_EQ(unknown["errors"][0],
            "Commit message references nonexistent users: ghost.");
}

// The address with another host still yields 7, so the number is taken from the path and not tied
// to the base address.
TEST(ParseCommitMessage, RevisionLineGivesTheNumberOrAnError) {
  struct Case {
    const char* value;
    std::optional<int64_t> number;
  } cases[] = {
      {"D12", 12},
      {"12", 12},
      {"http://127.0.0.1:9/D345", 345},
      {"https://review.example.test/D7/", 7},
      {"Dx", std::nullopt},
      {"http://127.0.0.1:9/", std::nullopt},
      {"D12 and more", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RevisionNumberOf(c.value), c.number);
    // Title and test plan are present, so a full parse has nothing else to complain about and the
    // single error expected below must come from the revision line.
    Json parsed = ParseCommitMessage(
        std::string("T\nTest Plan: p\nDifferential Revision: ") + c.value,
        kUsers, false, kBase);
    // The value is reported as written even when no number can be read from it.
    EXPECT_EQ(parsed["revisionIDFieldInfo"]["value"], c.value);
    EXPECT_EQ(parsed["revisionIDFieldInfo"]["validDomain"], kBase);
    if (c.number.has_value()) {
      EXPECT_EQ(parsed["fields"]["revisionID"], *c.number);
      EXPECT_TRUE(parsed["errors"].empty()) << parsed["errors"];
    } else {
      EXPECT_FALSE(parsed["fields"].contains("revisionID"));
      EXPECT_EQ(parsed["errors"].size(), 1u);
    }
  }
}

// The reviewers are listed in the opposite order to kUsers, which shows that the revision's own
// order is kept, and the summary has a blank line, which must not end the field.
TEST(RenderCommitMessage, ReadsBackToTheSameFields) {
  RevisionText text{"A title",
                    "Para one.\n\nPara two.",
                    "make test",
                    {"PHID-USER-bob", "PHID-USER-alice"},
                    {"PHID-USER-bob"}};
  std::string message =
      RenderCommitMessage(text, kUsers, false, std::string(kBase) + "/D41");
  EXPECT_EQ(message,
            "A title\n\nSummary: Para one.\n\nPara two.\n\nTest Plan: make "
            "test\n\nReviewers: bob, alice\n\nSubscribers: bob\n\n"
            "Differential Revision: http://127.0.0.1:9/D41\n");
  Json parsed = ParseCommitMessage(message, kUsers, false, kBase);
  EXPECT_TRUE(parsed["errors"].empty()) << parsed["errors"];
  EXPECT_EQ(parsed["fields"]["title"], text.title);
  EXPECT_EQ(parsed["fields"]["summary"], text.summary);
  EXPECT_EQ(parsed["fields"]["testPlan"], text.test_plan);
  EXPECT_EQ(parsed["fields"]["reviewerPHIDs"], Json(text.reviewers));
  EXPECT_EQ(parsed["fields"]["ccPHIDs"], Json(text.ccs));
  EXPECT_EQ(parsed["fields"]["revisionID"], 41);
}

TEST(RenderCommitMessage, EditingShowsEmptyFieldsAndATitlePlaceholder) {
  std::string message = RenderCommitMessage({}, kUsers, true, std::nullopt);
  EXPECT_EQ(message,
            "<<Replace this line with your Revision Title>>\n\nSummary:\n\n"
            "Test Plan:\n\nReviewers:\n\nSubscribers:\n");
  // Only the title is set here, and the other members default to empty. Without editing their
  // labels are left out, which leaves the title and one newline.
  EXPECT_EQ(RenderCommitMessage({"Only"}, kUsers, false, std::nullopt),
            "Only\n");
}

}  // namespace
}  // namespace onebox::conduit

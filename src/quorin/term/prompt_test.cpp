/*
 * Feeds scripted input to each question and compares the result and the text shown. Counting the
 * prompts proves how often a question was repeated. The last test covers input that ends while an
 * answer is still required.
 */
#include "quorin/term/prompt.h"

#include <gtest/gtest.h>

#include "support/fake_seams.h"

namespace quorin::term {
namespace {

struct AskCase {
  const char* input;
  bool default_yes;
  bool want;
  int prompts;  // times the question was shown
};

TEST(PromptTest, AskTakesYesNoAnyCaseAndDefaultsOnEmptyOrEndedInput) {
  // "maybe" is neither yes nor no, so that case shows the question twice; ended input takes the
  // default after one showing.
  const AskCase cases[] = {
      {"\n", true, true, 1},         {"\n", false, false, 1},
      {"YES\n", false, true, 1},     {"No\n", true, false, 1},
      {"y\n", false, true, 1},       {"maybe\nn\n", true, false, 2},
      {"", true, true, 1},           {"", false, false, 1},
      {"  yes  \n", false, true, 1},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    f.SetInput(c.input);
    EXPECT_EQ(Ask(f.seams(), "Sure?", c.default_yes), c.want) << c.input;
    std::string shown = c.default_yes ? "Sure? [Yes/no]\n" : "Sure? [yes/No]\n";
    std::string all;
    for (int i = 0; i < c.prompts; ++i) all += shown;
    EXPECT_EQ(f.Out(), all) << c.input;
  }
}

TEST(PromptTest, AskAnsweredTellsEndedInputFromAnEmptyAnswer) {
  struct Case {
    const char* input;
    std::optional<bool> want;
  };
  // "maybe\n" leads to a second question that meets the end of input, hence nullopt. "y" without a
  // newline still counts as an answer.
  const Case cases[] = {
      {"\n", true},       {"n\n", false}, {"maybe\n", std::nullopt},
      {"", std::nullopt}, {"y", true},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    f.SetInput(c.input);
    EXPECT_EQ(AskAnswered(f.seams(), "Again?", true), c.want) << c.input;
  }
}

TEST(PromptTest, ReadSkipsBlankLinesAndLeavesFurtherWordsForTheNextRead) {
  testing::FakeSeams f;
  // The empty line and the line of blanks each cost one more prompt, making three. The blanks and
  // newline after "team" are consumed with it, so the next read starts at "first".
  f.SetInput("\n   \n  team  \nfirst second\n");
  EXPECT_EQ(Read(f.seams(), "Team?"), "team");
  EXPECT_EQ(f.Out(), "Team?\nTeam?\nTeam?\n");
  EXPECT_EQ(Read(f.seams(), "a"), "first");
  EXPECT_EQ(Read(f.seams(), "b"), "second");
}

TEST(PromptTest, ListAsksUntilANumberInRange) {
  testing::FakeSeams f;
  // Five answers give five prompts: 0 and 4 are out of range, "x" and the empty line are not
  // numbers, and 2 selects index 1.
  f.SetInput("0\n4\nx\n\n2\n");
  auto [index, item] = List(f.seams(), {"one", "two", "three"});
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(item, "two");
  std::string select;
  for (int i = 0; i < 5; ++i) select += "Select option: ";
  EXPECT_EQ(f.Out(), "[1] one\n[2] two\n[3] three\n" + select);
}

TEST(PromptTest, ConfirmWaitsForYesAndRemindsOnNo) {
  testing::FakeSeams f;
  // "no" brings the reminder, "what" is passed over silently and "yes" ends the wait.
  f.SetInput("no\nwhat\nyes\n");
  Confirm(f.seams(), "Done?");
  EXPECT_EQ(f.Out(),
            "Done? [yes/No]\n"
            "Please complete the above step first. Are you done? [yes/No]\n");
}

TEST(PromptTest, QuestionsThatNeedAnAnswerStopWhenInputEnds) {
  struct Case {
    const char* name;
    std::function<void(Seams&)> ask;
    const char* input;
  };
  // The first three get one unusable empty answer before the input ends; the last two get nothing
  // at all.
  const Case cases[] = {
      {"Read", [](Seams& s) { Read(s, "q"); }, "\n"},
      {"Confirm", [](Seams& s) { Confirm(s, "q"); }, "\n"},
      {"List", [](Seams& s) { List(s, {"a"}); }, "\n"},
      {"Read at once", [](Seams& s) { Read(s, "q"); }, ""},
      {"List at once", [](Seams& s) { List(s, {"a"}); }, ""},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    // Keeps Fatalln from logging a trace.
    f.seams().env = "prod";
    f.SetInput(c.input);
    EXPECT_EQ(f.RunToExit([&] { c.ask(f.seams()); }), 1) << c.name;
    // The message has a line of its own, never the prompt's.
    const std::string out = f.Out();
    const size_t at = out.find(kInputEndedMessage);
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << c.name << ": " << out;
    // The message must also be the last thing printed.
    EXPECT_EQ(out.substr(at), std::string(kInputEndedMessage) + "\n") << c.name;
  }
}

}  // namespace
}  // namespace quorin::term

/*
 * Checks SplitCommandLine against a table of lines with their expected words, and against lines it
 * must refuse.
 */
#include "quorin/cluster/command_line.h"

#include <gtest/gtest.h>

namespace quorin::cluster {
namespace {

TEST(CommandLine, SplitsLikeAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Quoted and bare parts that touch form one word, so a'b c'd gives "ab cd"; '' alone still
  // yields an empty word.
  const Case cases[] = {
      {"ssh -p 22 core@10.0.0.1", {"ssh", "-p", "22", "core@10.0.0.1"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"echo 'two words' \"and three words\"",
       {"echo", "two words", "and three words"}},
      {"a'b c'd", {"ab cd"}},
      {"'' x", {"", "x"}},
      {"say \"q\\\"uote\" 'back\\slash'", {"say", "q\"uote", "back\\slash"}},
      {"a\\ b", {"a b"}},
      {"$HOME `id` *", {"$HOME", "`id`", "*"}},
  };
  for (const Case& c : cases) {
    auto words = SplitCommandLine(c.line);
    // ASSERT rather than EXPECT, because words.value() below needs a successful result.
    ASSERT_TRUE(words.ok()) << c.line;
    EXPECT_EQ(words.value(), c.words) << c.line;
  }
}

TEST(CommandLine, RefusesBrokenLines) {
  for (const char* line : {"", "   \t", "echo 'open", "echo \"open", "end\\"}) {
    EXPECT_FALSE(SplitCommandLine(line).ok()) << line;
  }
}

}  // namespace
}  // namespace quorin::cluster

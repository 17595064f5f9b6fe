#include "quorin/util/utf8.h"

#include <gtest/gtest.h>

namespace quorin::util {
namespace {

TEST(Utf8Test, WellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"ops@example.com", true},
      {"d\xc3\xa9j\xc3\xa0@exemple.fr", true},  // é, à
      {"\xe2\x82\xac", true},                   // €
      {"\xf0\x9f\x98\x80", true},               // U+1F600
      {"ops\xff@example.com", false},           // no lead byte
      {"\xc3", false},                          // cut short
      {"\xc0\xaf", false},                      // overlong "/"
      {"\xed\xa0\x80", false},                  // a surrogate
      {"\xf4\x90\x80\x80", false},              // beyond U+10FFFF
      {"\xe2\x82", false},                      // cut short
      {"a\x80z", false},                        // a lone continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << EscapeForTerminal(c.text);
  }
  // A realistic size: a megabyte of mixed text, then one bad byte at its end.
  std::string big;
  while (big.size() < (1u << 20)) big += "caf\xc3\xa9 \xe2\x82\xac ";
  EXPECT_TRUE(ValidUtf8(big));
  EXPECT_FALSE(ValidUtf8(big + "\xfe"));
}

TEST(Utf8Test, TerminalEscapesKeepOnlyPrintableAscii) {
  EXPECT_EQ(EscapeForTerminal("plain text ~"), "plain text ~");
  EXPECT_EQ(EscapeForTerminal("\x1b[2J\r\n\t"), "\\x1b[2J\\x0d\\x0a\\x09");
  EXPECT_EQ(EscapeForTerminal("back\\slash"), "back\\x5cslash");
  EXPECT_EQ(EscapeForTerminal("caf\xc3\xa9\x7f"), "caf\\xc3\\xa9\\x7f");
  EXPECT_EQ(EscapeForTerminal(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
}  // namespace quorin::util

#include "onebox/conduit/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace onebox::conduit {
namespace {

TEST(ParseForm, DecodesPlusAndEscapesAndKeepsMalformedEscapesAsWritten) {
  struct Case {
    std::string text;
    FormFields fields;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"%41%42=%43", {{"AB", "C"}}},
      {"k=%2", {{"k", "%2"}}},
      {"k=%", {{"k", "%"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
      {"k=100%25+done%0A", {{"k", "100% done\n"}}},
      {"k=%e2%82%AC", {{"k", "\xe2\x82\xac"}}},
      {"flag&&k=&=v", {{"flag", ""}, {"k", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
      {"+%2B+=++", {{" + ", "  "}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseForm(c.text), c.fields) << c.text;
  }
}

TEST(ParseForm, LongValuesDecodeWhole) {
  // Plain runs between escapes, as in a diff's body.
  std::string text = "changes=";
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    text += "line" + std::to_string(i) + "%0A%2B+x";
    expected += "line" + std::to_string(i) + "\n+ x";
  }
  FormFields fields = ParseForm(text + "&tail=1");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].second, expected);
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"tail", "1"}));
}

}  // namespace
}  // namespace onebox::conduit

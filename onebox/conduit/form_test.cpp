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
    // The same fields however the text is cut into pieces: once anywhere,
    // and a byte at a time.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      FormDecoder decoder;
      decoder.Feed(std::string_view(c.text).substr(0, cut));
      decoder.Feed(std::string_view(c.text).substr(cut));
      EXPECT_EQ(decoder.Finish(), c.fields) << c.text << " cut at " << cut;
    }
    FormDecoder bytes;
    for (char ch : c.text) bytes.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.Finish(), c.fields) << c.text << " a byte at a time";
  }
}

TEST(ParseForm, LongValuesDecodeWholeInPiecesOfAnySize) {
  // Plain runs between escapes, as in a diff's body.
  std::string text = "changes=";
  std::string expected;
  for (int i = 0; i < 50000; ++i) {
    text += "line" + std::to_string(i) + "%0A%2B+x";
    expected += "line" + std::to_string(i) + "\n+ x";
  }
  text += "&tail=1";
  // Whole, and in pieces of odd sizes that cut escapes, as a socket gives
  // a body of a few megabytes.
  for (size_t piece : {text.size(), size_t{4093}, size_t{2}}) {
    FormDecoder decoder;
    for (size_t at = 0; at < text.size(); at += piece) {
      decoder.Feed(std::string_view(text).substr(at, piece));
    }
    FormFields fields = decoder.Finish();
    ASSERT_EQ(fields.size(), 2u) << piece;
    EXPECT_EQ(fields[0].second, expected) << piece;
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"tail", "1"}));
  }
}

}  // namespace
}  // namespace onebox::conduit

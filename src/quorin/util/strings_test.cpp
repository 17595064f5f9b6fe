/*
 * Checks Base64 and form escaping by round trips over all 256 byte values and by fixed examples
 * that pin the exact output. The form round trip uses a small decoder written into the test, which
 * also rejects any unescaped character outside the allowed set.
 */
#include "quorin/util/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quorin::util {
namespace {

TEST(Base64, RoundTripsEveryByteAndEveryPaddingLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 0 to 4 cover each remainder modulo 3, which decides the padding; 256 leaves one byte
  // over and 255 leaves none.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string data = bytes.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << n;
  }
  // The last six bits of '?' are all ones, value 63, which pins '/' as the final character of the
  // alphabet.
  EXPECT_EQ(Base64Encode("hi?"), "aGk/");
  EXPECT_EQ(Base64Decode("aGk="), "hi");
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (const char* bad :
       {"aGk", "aG=k", "a\nGk=", "aGk-", "=aGk", "aGk=aGk="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(FormEscape, KeepsOnlyUnreservedAsciiAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"AZaz09-_.~", "AZaz09-_.~"},
           {"a b", "a+b"},
           {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
           {std::string("\0\n\x7f", 3), "%00%0A%7F"},
           {"\xc3\xa9\xff", "%C3%A9%FF"},
           {"[]{}\"/", "%5B%5D%7B%7D%22%2F"},
           {"", ""},
       }) {
    EXPECT_EQ(FormEscape(c.in), c.out) << c.in;
  }
}

TEST(FormEscape, AppendsAfterWhatIsThereAndDecodesBackToEveryByte) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  }
  std::string out = "name=";
  AppendFormEscaped(out, bytes);
  ASSERT_EQ(out.rfind("name=", 0), 0u);
  std::string decoded;
  // Starts after the five characters of "name=".
  for (size_t i = 5; i < out.size(); ++i) {
    if (out[i] == '+') {
      decoded += ' ';
    } else if (out[i] == '%') {
      // Both hex digits must be present before they are read.
      ASSERT_LT(i + 2, out.size());
      decoded +=
          static_cast<char>(std::stoi(out.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(out[i])) ||
                  std::string("-_.~").find(out[i]) != std::string::npos)
          << out[i];
      decoded += out[i];
    }
  }
  EXPECT_EQ(decoded, bytes);
}

}  // namespace
}  // namespace quorin::util

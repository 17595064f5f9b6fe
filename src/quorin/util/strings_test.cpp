#include "quorin/util/strings.h"

#include <gtest/gtest.h>

namespace quorin::util {
namespace {

TEST(Base64, RoundTripsEveryByteAndEveryPaddingLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string data = bytes.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << n;
  }
  EXPECT_EQ(Base64Encode("hi?"), "aGk/");
  EXPECT_EQ(Base64Decode("aGk="), "hi");
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (const char* bad :
       {"aGk", "aG=k", "a\nGk=", "aGk-", "=aGk", "aGk=aGk="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorin::util

#include "quorin/sys/ssh_shell.h"

#include <gtest/gtest.h>

namespace quorin::sys {
namespace {

TEST(SshShell, TerminalModesAsTheProtocolEncodesThem) {
  const std::string expected(
      "\x35\x00\x00\x00\x01"
      "\x80\x00\x00\x38\x40"
      "\x81\x00\x00\x38\x40"
      "\x00",
      16);
  EXPECT_EQ(EncodedTerminalModes(), expected);
}

}  // namespace
}  // namespace quorin::sys

#include "quorin/diag/log.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace quorin::diag {
namespace {

TEST(LogTest, FatalEntryEndsTheProcessWith255) {
  // The child re-runs the test from the start: safe with the logger's and
  // the RPC library's threads around.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log::Fatal({"cannot go on:", 7}), ::testing::ExitedWithCode(255),
              "cannot go on:7");
}

TEST(LogTest, LevelsAndHeaderNameTheCaller) {
  gflags::FlagSaver restore;
  gflags::SetCommandLineOption("v", "1");
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  log::Error({"a", "b", 1, 2});
  log::Infoln({"hidden", "at", "one"});
  std::string one = ::testing::internal::GetCapturedStderr();
  // Severity, month and day, time with microseconds, thread id, file:line.
  int month_day = 0, h = 0, m = 0, s = 0, micros = 0, thread = 0, at = 0;
  char text[32] = {};
  ASSERT_EQ(std::sscanf(one.c_str(),
                        "I%4d %2d:%2d:%2d.%6d %d log_test.cpp:%d] %31[^\n]",
                        &month_day, &h, &m, &s, &micros, &thread, &at, text),
            8)
      << one;
  EXPECT_EQ(one.substr(1, 4).find_first_not_of("0123456789"), std::string::npos)
      << one;
  EXPECT_EQ(one[5], ' ') << "no year in the header: " << one;
  EXPECT_EQ(at, line);
  EXPECT_EQ(std::string(text), "ab1 2");
  EXPECT_EQ(one.back(), '\n');
  EXPECT_EQ(one.find('\n'), one.size() - 1) << "one line only: " << one;

  gflags::SetCommandLineOption("v", "3");
  ::testing::internal::CaptureStderr();
  log::Infoln({"shown", "at", 3});
  log::Infof("n=" + std::to_string(4));
  std::string three = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(three.find("] shown at 3\n"), std::string::npos) << three;
  EXPECT_NE(three.find("] n=4\n"), std::string::npos) << three;
}

// The logger's stack walk loads its unwinder on first use; the walk must
// still start in the caller's frame and reach past it.
TEST(LogTest, BacktraceAtALineListsTheCallersFrames) {
  gflags::FlagSaver restore;
  gflags::SetCommandLineOption("v", "1");
  const int line = __LINE__ + 4;
  gflags::SetCommandLineOption(
      "log_backtrace_at", ("log_test.cpp:" + std::to_string(line)).c_str());
  ::testing::internal::CaptureStderr();
  log::Error({"walked"});
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(out.find("walked"), std::string::npos) << out;
  size_t frames = 0;
  for (size_t at = out.find("\n    @ "); at != std::string::npos;
       at = out.find("\n    @ ", at + 1)) {
    ++frames;
  }
  // This test's body, gtest's runner and main at the least.
  EXPECT_GE(frames, 3u) << out;
  EXPECT_NE(out.find("BacktraceAtALineListsTheCallersFrames"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace quorin::diag

#include "quorin/diag/log.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <regex>

namespace quorin::diag {
namespace {

TEST(LogTest, FatalEntryEndsTheProcessWith255) {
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
  std::regex header(R"(^I\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ log_test\.cpp:(\d+)\] ab1 2\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(one, m, header)) << one;
  EXPECT_EQ(m[1], std::to_string(line));

  gflags::SetCommandLineOption("v", "3");
  ::testing::internal::CaptureStderr();
  log::Infoln({"shown", "at", 3});
  log::Infof("n=" + std::to_string(4));
  std::string three = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(three.find("] shown at 3\n"), std::string::npos) << three;
  EXPECT_NE(three.find("] n=4\n"), std::string::npos) << three;
}

}  // namespace
}  // namespace quorin::diag

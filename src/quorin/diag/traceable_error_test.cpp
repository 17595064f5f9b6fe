/*
 * Builds error records through their chain and checks what comes out: text, code, copied cause,
 * trace, hook starts and log output. Chain steps hand back a record pointer, while giving a code
 * ends the chain with a plain Error, so tests that look at the record afterwards keep its pointer
 * first. Hooks are observed through a counting handler polled with a time limit, and log output by
 * capturing stderr.
 */
#include "quorin/diag/traceable_error.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorin::diag {
namespace {

TEST(TraceableErrorTest, TextFollowsCodeMessagesAndCause) {
  EXPECT_EQ(TraceableError::New()->Internal()->Text(), "INTERNAL");
  EXPECT_EQ(TraceableError::New({"a", "b"})->NotFound()->Text(),
            "NOT_FOUND:a;b");
  EXPECT_EQ(TraceableError::Parse(MakeError("boom"))->Failed()->Text(),
            "FAILED:boom");
  // With both a message and a cause, the text after the code comes from the cause: "m" does not
  // appear.
  EXPECT_EQ(
      TraceableError::New({"m"})->WithCause(MakeError("c"))->Unknown()->Text(),
      "UNKNOWN_ERROR:c");
}

TEST(TraceableErrorTest, OnlyTheFirstCodeCounts) {
  auto err = TraceableError::New({"a"});
  EXPECT_FALSE(err->Handled());
  err->NotFound();
  err->Failed();
  EXPECT_EQ(err->Code(), "NOT_FOUND");
  EXPECT_TRUE(err->Handled());
}

TEST(TraceableErrorTest, ParseKeepsTraceableErrorsAndNothingStaysNothing) {
  EXPECT_EQ(TraceableError::Parse(nullptr), nullptr);
  auto err = TraceableError::New({"x"});
  Error as_error = err->BadRequest();
  // Compares addresses, so an equal copy would not pass: Parse has to return the very same record.
  EXPECT_EQ(TraceableError::Parse(as_error).get(), err.get());
}

TEST(TraceableErrorTest, ATraceableCauseIsCopiedWhole) {
  auto cause =
      TraceableError::New({"inner"})->WithHelp("https://help", "read it");
  cause->PermissionDenied();
  auto outer = TraceableError::New({"outer"})->WithCause(cause);
  EXPECT_EQ(outer->Code(), "PERMISSION_DENIED");
  // The cause's messages replace the outer ones instead of joining them, so "outer" is gone.
  EXPECT_EQ(outer->Messages(), std::vector<std::string>{"inner"});
  ASSERT_TRUE(outer->GetHelp().has_value());
  EXPECT_EQ(outer->GetHelp()->url, "https://help");
  EXPECT_EQ(outer->GetHelp()->description, "read it");
}

TEST(TraceableErrorTest, TraceStartsWhereTheErrorWasMade) {
  // The expected line is that of the New() call, so the two statements must stay on adjacent
  // lines.
  const int line = __LINE__ + 1;
  auto err = TraceableError::New();
  std::string trace = err->TraceString();
  std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_NE(first.find("traceable_error_test.cpp:" + std::to_string(line)),
            std::string::npos)
      << trace;
  EXPECT_NE(first.find("TestBody"), std::string::npos) << trace;
}

class CountingHandler : public Handler {
 public:
  void Handle(const Error&) override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(TraceableErrorTest, HooksStartOnceWhenTheCodeIsGiven) {
  auto handler = std::make_shared<CountingHandler>();
  auto err = TraceableError::New()->WithHandler({handler});
  err->Internal();
  err->External();
  // A hook may still be running when Internal() returns, so this polls for about a second (200
  // waits of 5 ms) and stops at the first call.
  for (int i = 0; i < 200 && handler->calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives a second start, were there one for External(), time to show up before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(handler->calls.load(), 1);
}

TEST(TraceableErrorTest, LogWritesOnlyFromVerbosityOne) {
  // Puts the flags back when the test ends, so the verbosity set below does not leak into other
  // tests.
  gflags::FlagSaver restore;
  Error err = MakeError("boom");

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Log(err));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(Log(nullptr));

  gflags::SetCommandLineOption("v", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Log(TraceableError::Parse(err)->Failed()));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] Error:FAILED boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Trace\n"), std::string::npos) << log;
  // Month-and-day header: severity letter and four digits, no year.
  EXPECT_TRUE(log.size() > 6 && log[0] == 'I' && log[5] == ' ') << log;
}

}  // namespace
}  // namespace quorin::diag

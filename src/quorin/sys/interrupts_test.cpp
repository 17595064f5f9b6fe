/*
 * Tests the signal handling in forked children, since a handled signal ends the whole process.
 * InChild installs the handlers, runs a body and hands back the wait status, from which the parent
 * tells death by a signal from a normal exit. Whatever else a child did shows only in the files it
 * left or removed, because fork gives it a copy of the parent's memory.
 */
#include "quorin/sys/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace quorin::sys {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process with the handlers installed; returns the
// child's wait status. The child's own exit code 0 means the body returned.
int InChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    InstallInterruptHandlers();
    body();
    // Skips destructors and exit handlers, so the forked copy of the test never reaches TearDown
    // or the tests after it.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class InterruptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/interrupts-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Touch(const std::string& name) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "x";
    return path;
  }
  fs::path dir_;
};

TEST_F(InterruptsTest, EachSignalRemovesRegisteredFilesAndStillKills) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    fs::path held = Touch("held.lock");
    fs::path released = Touch("released.lock");
    fs::path other = Touch("other");
    int status = InChild([&] {
      { RemovedOnSignal gone(released.string()); }
      // The guard above has already emptied its slot, so only this path is left for the handler to
      // unlink.
      RemovedOnSignal guard(held.string());
      ::raise(signal_number);
      std::_Exit(7);  // not reached: the signal still ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << signal_number;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(fs::exists(held)) << signal_number;
    EXPECT_TRUE(fs::exists(released)) << "a guard that ended keeps its file";
    EXPECT_TRUE(fs::exists(other));
  }
}

TEST_F(InterruptsTest, DeferredSignalIsRecordedThenReraised) {
  fs::path held = Touch("held.lock");
  fs::path reached = dir_ / "reached";
  int status = InChild([&] {
    {
      InterruptsDeferred defer;
      RemovedOnSignal guard(held.string());
      ::raise(SIGTERM);
      // Exit 3 means the signal was not recorded; exit 4 below means the re-raise returned.
      if (!InterruptRequested() || InterruptSignal() != SIGTERM) std::_Exit(3);
      std::ofstream(reached) << "unwound";
    }
    ReraiseRecordedInterrupt();
    std::_Exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(fs::exists(reached));
  EXPECT_TRUE(fs::exists(held)) << "a deferring flow releases its own files";
}

TEST_F(InterruptsTest, NothingRecordedMeansNoReraise) {
  int status = InChild([] { ReraiseRecordedInterrupt(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(InterruptsTest, AnIgnoredSignalStaysIgnored) {
  fs::path held = Touch("held.lock");
  int status = InChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    // InChild's handler for SIGHUP was just replaced by SIG_IGN, so this second call must find
    // that and skip the signal.
    InstallInterruptHandlers();
    RemovedOnSignal guard(held.string());
    ::raise(SIGHUP);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(fs::exists(held));
}

}  // namespace
}  // namespace quorin::sys

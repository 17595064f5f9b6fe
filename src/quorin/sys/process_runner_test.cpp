#include "quorin/sys/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "quorin/sys/real_seams.h"
#include "quorin/sys/spawn_extras.h"
#include "quorin/util/program_lookup.h"
#include "support/fake_seams.h"

namespace quorin::sys {
namespace {

TEST(SpawnProcessRunner, PassesArgumentsAsTheyAreAndCapturesBothStreams) {
  SpawnProcessRunner runner;
  ProcessResult result =
      runner.Run({{"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3",
                   "sh", "a b", "$HOME", "'q'"},
                  "",
                  ""});
  ASSERT_EQ(result.error, nullptr);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "a b|$HOME|'q'|");
  EXPECT_EQ(result.err, "oops\n");
  EXPECT_FALSE(result.ok());
}

TEST(SpawnProcessRunner, FeedsInputAndRunsInTheGivenFolder) {
  testing::TempDir dir;
  SpawnProcessRunner runner;
  // Several megabytes each way: a runner that writes all input before
  // reading any output would block forever on the full pipes.
  std::string input(3 << 20, 'x');
  ProcessResult result = runner.Run(
      {{"sh", "-c", "pwd >&2; cat; cat /dev/zero | head -c 3000000 >&2"},
       dir.path(),
       input});
  ASSERT_TRUE(result.ok()) << ErrorText(result.error);
  EXPECT_EQ(result.out, input);
  EXPECT_EQ(result.err.substr(0, dir.path().size() + 1), dir.path() + "\n");
  EXPECT_EQ(result.err.size(), dir.path().size() + 1 + 3000000);
}

TEST(SpawnProcessRunner, ReportsAProgramThatCannotStart) {
  SpawnProcessRunner runner;
  ProcessResult result = runner.Run({{"quorin-no-such-program"}, "", ""});
  ASSERT_NE(result.error, nullptr);
  EXPECT_NE(ErrorText(result.error).find("quorin-no-such-program"),
            std::string::npos);
  EXPECT_FALSE(runner.RunInteractive({"quorin-no-such-program"}).ok());
}

TEST(SpawnProcessRunner, AChildThatIgnoresItsInputDoesNotKillUs) {
  SpawnProcessRunner runner;
  ProcessResult result = runner.Run({{"true"}, "", std::string(1 << 20, 'x')});
  EXPECT_TRUE(result.ok());
}

// Restores the process's SIGPIPE disposition when a test ends.
class SigpipeDisposition {
 public:
  explicit SigpipeDisposition(void (*handler)(int)) {
    struct sigaction wanted = {};
    wanted.sa_handler = handler;
    ::sigaction(SIGPIPE, &wanted, &saved_);
  }
  ~SigpipeDisposition() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  static void (*Current())(int) {
    struct sigaction now = {};
    ::sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler;
  }

 private:
  struct sigaction saved_ = {};
};

// Another thread's run depends on the process-wide disposition staying what
// it was while this run is under way.
TEST(SpawnProcessRunner, LeavesTheProcessWideSigpipeHandlingAlone) {
  SigpipeDisposition fatal(SIG_DFL);
  SpawnProcessRunner runner;
  std::vector<void (*)(int)> seen;
  ProcessResult result = runner.RunStreamed(
      {{"sh", "-c", "echo one; exec 0<&-; sleep 0.01; echo two"},
       "",
       std::string(1 << 20, 'x')},
      [&](std::string_view) { seen.push_back(SigpipeDisposition::Current()); });
  EXPECT_TRUE(result.ok()) << result.err;
  ASSERT_FALSE(seen.empty());
  for (auto handler : seen) EXPECT_EQ(handler, SIG_DFL);
  EXPECT_EQ(SigpipeDisposition::Current(), SIG_DFL);
}

TEST(SpawnProcessRunner,
     RunsFromSeveralThreadsAtOnceWithChildrenThatStopReading) {
  SigpipeDisposition fatal(SIG_DFL);
  SpawnProcessRunner runner;
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([&runner, &good, t] {
      for (int i = 0; i < 25; ++i) {
        // Reads a little of a large input, then exits: the rest of our
        // write meets a closed pipe.
        ProcessResult result =
            runner.Run({{"head", "-c", "10"}, "", std::string(1 << 20, 'x')});
        if (result.ok() && result.out == std::string(10, 'x')) ++good[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : good) EXPECT_EQ(count, 25);
}

// A child's own broken pipe stops it by the signal, as in a shell, even when
// the thread that starts it holds SIGPIPE back or this process ignores it.
TEST(SpawnProcessRunner, ChildrenStartWithDefaultSigpipeHandling) {
  SigpipeDisposition ignored(SIG_IGN);
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  SpawnProcessRunner runner;
  ProcessResult result = runner.Run(
      {{"sh", "-c", "(yes; echo \"status $?\" >&2) | head -c 4"}, "", ""});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(result.out, "y\ny\n");
  EXPECT_EQ(result.err, "status 141\n");
}

TEST(SpawnProcessRunner, HandsOverOutputInPiecesWhileTheChildWrites) {
  SpawnProcessRunner runner;
  std::string streamed;
  int pieces = 0;
  ProcessResult result = runner.RunStreamed(
      {{"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo oops >&2"},
       "",
       ""},
      [&](std::string_view piece) {
        streamed.append(piece);
        ++pieces;
      });
  ASSERT_TRUE(result.ok()) << result.err;
  EXPECT_EQ(streamed, std::string(3000000, 'x'));
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(result.out.empty());
  EXPECT_EQ(result.err, "oops\n");
}

// A child whose streamed output waits for a busy reader is not held up by
// it: a diff of megabytes keeps being written while an earlier piece is
// parsed.
TEST(SpawnProcessRunner, AStreamedChildWritesAheadOfASlowReader) {
  testing::TempDir dir;
  const std::string done = dir.path() + "/written";
  SpawnProcessRunner runner;
  bool ahead = false;
  bool first = true;
  ProcessResult result = runner.RunStreamed(
      {{"sh", "-c", "head -c 900000 /dev/zero; : > \"$0\"", done}, "", ""},
      [&](std::string_view) {
        if (!first) return;
        first = false;
        // The whole output fits in the pipe: the child ends its writing
        // before this first piece is taken.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(ahead = ::access(done.c_str(), F_OK) == 0) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  EXPECT_TRUE(result.ok()) << result.err;
  EXPECT_TRUE(ahead);
}

// Whether `pid` still runs: gone from /proc, or a zombie waiting for its
// new parent to reap it, counts as ended.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Whether `pid` is gone within five seconds. A process killed along with
// its group is gone at once, but its exit may still be under way when the
// runner has already reaped the direct child.
bool EndsSoon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Running(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !Running(pid);
}

// Process ids printed one a line.
std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

TEST(SpawnProcessRunner, ATimeLimitEndsTheChildAndEverythingItStarted) {
  SpawnProcessRunner runner;
  // A child that waits on two grandchildren: one holds our pipes (as ssh
  // under git does), one let go of them and would outlive a runner that
  // only killed the direct child.
  const std::string script =
      "sleep 30 & echo $!; sleep 30 >/dev/null 2>&1 </dev/null & echo $!; "
      "echo started >&2; wait";
  ProcessRequest request{{"sh", "-c", script}, "", ""};
  request.timeout = std::chrono::milliseconds(3000);
  ProcessResult result = runner.Run(request);
  const std::vector<pid_t> grandchildren = Pids(result.out);
  std::vector<pid_t> survivors;
  for (pid_t pid : grandchildren) {
    if (EndsSoon(pid)) continue;
    survivors.push_back(pid);
    ::kill(pid, SIGKILL);  // leave nothing behind
  }
  ASSERT_EQ(result.error, nullptr);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.err, "started\n");  // output before the kill is kept
  EXPECT_EQ(grandchildren.size(), 2u);
  EXPECT_EQ(survivors, std::vector<pid_t>{});
}

TEST(SpawnProcessRunner, AStopRequestEndsAStreamedChildAndItsTree) {
  SpawnProcessRunner runner;
  // The request comes from the reader itself once the child has started
  // its grandchild, as another thread's would while output still flows.
  std::atomic<bool> stop{false};
  ProcessRequest request{
      {"sh", "-c", "sleep 30 & echo $!; while :; do echo more; sleep 1; done"},
      "",
      ""};
  request.stop = &stop;
  std::string out;
  ProcessResult result = runner.RunStreamed(request, [&](std::string_view p) {
    out.append(p);
    stop = true;
  });
  const std::vector<pid_t> grandchild = Pids(out);
  ASSERT_FALSE(grandchild.empty());
  const bool survived = !EndsSoon(grandchild[0]);
  if (survived) ::kill(grandchild[0], SIGKILL);  // leave nothing behind
  ASSERT_EQ(result.error, nullptr);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_FALSE(survived);
}

TEST(SpawnProcessRunner, AChildWithinItsTimeLimitEndsNormally) {
  SpawnProcessRunner runner;
  ProcessRequest request{{"sh", "-c", "cat; exit 4"}, "", "input"};
  request.timeout = std::chrono::minutes(5);
  ProcessResult result = runner.Run(request);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.out, "input");
}

TEST(LookPath, SearchesPathInOrderAndTakesPathsAsTheyAre) {
  testing::MapEnviron environ;
  testing::FakeFileProbe files;
  environ.values["PATH"] = "/opt/bin::/usr/bin";
  files.executables = {"/usr/bin/vim", "/opt/bin/vim", "./nano", "/x/ed"};
  files.files = {"/usr/bin/plain"};
  EXPECT_EQ(util::LookPath(environ, files, "vim"), "/opt/bin/vim");
  EXPECT_EQ(util::LookPath(environ, files, "nano"), "./nano");
  EXPECT_EQ(util::LookPath(environ, files, "/x/ed"), "/x/ed");
  EXPECT_EQ(util::LookPath(environ, files, "plain"), std::nullopt);
  EXPECT_EQ(util::LookPath(environ, files, ""), std::nullopt);
}

}  // namespace
}  // namespace quorin::sys

namespace quorin::sys {
namespace {

TEST(SpawnProcessRunner, ExtrasSetVariablesOnTopAndLetOutputThrough) {
  ::setenv("QUORIN_TEST_KEPT", "kept", 1);
  ::setenv("QUORIN_TEST_REPLACED", "old", 1);
  SpawnExtras extras;
  extras.env = {{"QUORIN_TEST_REPLACED", "new"}, {"QUORIN_TEST_ADDED", "s3"}};
  ProcessResult r = RunSpawned(
      {{"sh", "-c",
        "printf '%s|%s|%s' \"$QUORIN_TEST_KEPT\" \"$QUORIN_TEST_REPLACED\" "
        "\"$QUORIN_TEST_ADDED\"; env | grep -c '^QUORIN_TEST_REPLACED='"},
       "",
       ""},
      extras);
  ::unsetenv("QUORIN_TEST_KEPT");
  ::unsetenv("QUORIN_TEST_REPLACED");
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "kept|new|s31\n");
  // This process's own environment is left as it was.
  EXPECT_EQ(std::getenv("QUORIN_TEST_ADDED"), nullptr);

  extras.inherit_output = true;
  r = RunSpawned({{"sh", "-c", "echo shown; echo also >&2; exit 4"}, "", ""},
                 extras);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quorin::sys

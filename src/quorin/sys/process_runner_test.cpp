#include "quorin/sys/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quorin/sys/real_seams.h"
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
  for (pid_t pid : grandchildren) {
    if (Running(pid)) ::kill(pid, SIGKILL);  // leave nothing behind
  }
  ASSERT_EQ(result.error, nullptr);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.err, "started\n");  // output before the kill is kept
  ASSERT_EQ(grandchildren.size(), 2u);
  for (pid_t pid : grandchildren) EXPECT_FALSE(Running(pid)) << pid;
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

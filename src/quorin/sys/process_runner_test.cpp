#include "quorin/sys/process_runner.h"

#include <gtest/gtest.h>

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

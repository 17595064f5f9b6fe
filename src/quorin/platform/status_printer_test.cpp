/*
 * Runs PrintStatus against fake seams and checks the printed text, the exit status and the
 * recorded code.
 */
#include "quorin/platform/status_printer.h"

#include <gtest/gtest.h>

#include "support/fake_seams.h"
#include "velmora/dtypes/dtypes.pb.h"

namespace quorin::platform {
namespace {

TEST(StatusPrinterTest, SuccessPrintsGreenAndReturns) {
  testing::FakeSeams f;
  f.seams().colour = true;
  velmora::dtypes::VoidResponse response;
  response.mutable_status()->set_code("0");
  response.mutable_status()->set_message("Cluster created.");
  // RunToExit gives -1 here because PrintStatus returned without exiting.
  EXPECT_EQ(f.RunToExit([&] { PrintStatus(f.seams(), response); }), -1);
  EXPECT_EQ(f.Out(), "\x1b[32mCluster created.\n\x1b[0m");
  EXPECT_EQ(f.seams().trace.status_code, "0");
}

TEST(StatusPrinterTest, FailureShowsMessageAndHelpThenExitsOne) {
  testing::FakeSeams f;
  f.seams().env = "prod";
  velmora::dtypes::VoidResponse response;
  response.mutable_status()->set_code("5");
  response.mutable_status()->mutable_help()->set_url("https://docs.example/x");
  EXPECT_EQ(f.RunToExit([&] { PrintStatus(f.seams(), response); }), 1);
  // The message is empty, so its line is a bare newline, and without a description only the link
  // follows.
  EXPECT_EQ(f.Out(), "\nSee here for details: https://docs.example/x\n");
  EXPECT_EQ(f.seams().trace.status_code, "5");

  // Fresh seams start with empty output, while the response keeps its code and link from above.
  testing::FakeSeams g;
  g.seams().env = "prod";
  response.mutable_status()->set_message("gone");
  response.mutable_status()->mutable_help()->set_description("Ask an admin.");
  EXPECT_EQ(g.RunToExit([&] { PrintStatus(g.seams(), response); }), 1);
  EXPECT_EQ(
      g.Out(),
      "gone\nAsk an admin.\nSee here for details: https://docs.example/x\n");
}

TEST(StatusPrinterTest, AMissingStatusIsAFailure) {
  testing::FakeSeams f;
  f.seams().env = "prod";
  // With no status set, has_status() is false and the template passes null, which prints as an
  // empty message and exits with 1.
  velmora::dtypes::VoidResponse response;
  EXPECT_EQ(f.RunToExit([&] { PrintStatus(f.seams(), response); }), 1);
  EXPECT_EQ(f.Out(), "\n");
}

}  // namespace
}  // namespace quorin::platform

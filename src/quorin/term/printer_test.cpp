/*
 * Checks the exact text the printers write, using FakeSeams to capture output and exits. The cases
 * cover spacing, colour codes, the trace log and the exit status.
 */
#include "quorin/term/printer.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "support/fake_seams.h"

namespace quorin::term {
namespace {

TEST(PrinterTest, PlainPrintSeparatesOnlyAdjacentNonStrings) {
  testing::FakeSeams f;
  // Print puts a blank only between 1 and 2, the one pair with no string in it; Println puts one
  // between all its pieces.
  Print(f.seams(), {"a", "b", 1, 2, "c", 3});
  Println(f.seams(), {"a", "b", 1});
  EXPECT_EQ(f.Out(), "ab1 2c3a b 1\n");
}

TEST(PrinterTest, ColourOnlyWhenStdoutIsATerminal) {
  struct Case {
    void (*printer)(Seams&, const Pieces&);
    const char* coloured;
  };
  const Case cases[] = {
      {Infoln, "\x1b[36mx y\n\x1b[0m"},
      {Warningln, "\x1b[33mx y\n\x1b[0m"},
      {Successln, "\x1b[32mx y\n\x1b[0m"},
      {Errorln, "\x1b[31;1mx y\n\x1b[0m"},
  };
  for (const auto& c : cases) {
    testing::FakeSeams plain;
    // Errorln would log a trace in any other environment.
    plain.seams().env = "prod";
    c.printer(plain.seams(), {"x", "y"});
    EXPECT_EQ(plain.Out(), "x y\n");

    testing::FakeSeams tty;
    tty.seams().env = "prod";
    tty.seams().colour = true;
    c.printer(tty.seams(), {"x", "y"});
    EXPECT_EQ(tty.Out(), c.coloured);
  }
}

TEST(PrinterTest, ErrorTraceGoesToTheLogOnlyOutsideProduction) {
  // Puts the verbosity flag back when the test ends, so later tests don't inherit it.
  gflags::FlagSaver restore;
  gflags::SetCommandLineOption("v", "1");
  for (const char* env : {"prod", "dev"}) {
    testing::FakeSeams f;
    f.seams().env = env;
    ::testing::internal::CaptureStderr();
    Errorln(f.seams(), {"boom"});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.Out(), "boom\n");
    if (std::string(env) == "prod") {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("Trace\n"), std::string::npos) << log;
      EXPECT_NE(
          log.find(
              "ErrorTraceGoesToTheLogOnlyOutsideProduction_Test::TestBody"),
          std::string::npos)
          << log;
    }
  }
}

TEST(PrinterTest, FatalAndExitOnErrorEndWithStatusOne) {
  testing::FakeSeams f;
  EXPECT_EQ(f.RunToExit([&] { Fatalln(f.seams(), {"bad", "thing"}); }), 1);
  EXPECT_EQ(f.Out(), "bad thing\n");

  testing::FakeSeams g;
  // RunToExit gives -1 when the callback returns without exiting, so a null error neither exits
  // nor prints. The same seams then serve the failing call.
  EXPECT_EQ(g.RunToExit([&] { ExitOnError(g.seams(), nullptr); }), -1);
  EXPECT_EQ(g.Out(), "");
  EXPECT_EQ(g.RunToExit([&] { ExitOnError(g.seams(), MakeError("no route")); }),
            1);
  EXPECT_EQ(g.Out(), "no route\n");
}

}  // namespace
}  // namespace quorin::term

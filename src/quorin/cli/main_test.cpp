/*
 * Runs whole command lines in process against fake seams and checks the exit status together with
 * the printed text. The MainTest cases use quorin's own commands through RunQuorin, while the
 * FlagChecksTest cases call cli::Run on the small tree that TestTree builds. A FakeSeams holds the
 * output, login store, clock and HTTP exchange of one run. The logger's flags and the error stream
 * live outside it, so a change to them lasts until it is put back.
 */
#include "quorin/cli/main.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quorin/cli/commands.h"
#include "quorin/cli/flag_checks.h"
#include "quorin/cli/logging_flags.h"
#include "quorin/term/error_stream.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"
#include "support/fake_seams.h"

namespace quorin::cli {
namespace {

// The %s is filled by OneboxLogin with a bare JSON boolean, so it must stay outside quotes.
const char* kOneboxLogin = R"({"context":"127.0.0.1:9","auths":[
  {"env":"onebox","team_id":"acme","token":"t","settings":{"collect_analytics":%s},
   "network":{"team_urls":{"scheme":"http","base_addr":"127.0.0.1:9"}}}]})";

std::string OneboxLogin(bool analytics) {
  std::string text = kOneboxLogin;
  text.replace(text.find("%s"), 2, analytics ? "true" : "false");
  return text;
}

struct Outcome {
  int status;
  std::string out;
};

// The braces evaluate their members from left to right, so the run has finished before its output
// is read. A plain function call would not promise that order.
Outcome RunQuorin(testing::FakeSeams& f, const std::vector<std::string>& args,
                  const Hooks& hooks = {}) {
  return {f.RunQuorin(args, hooks), f.Out()};
}

// Each string in `contains` must occur somewhere in the output; their order and the text between
// them are not checked.
struct ArgvCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> contains;
};

TEST(MainTest, HelpAndParserErrors) {
  // The misspelled words reach their suggestions in different ways. "clustr" lacks one letter,
  // "credentail" needs two replacements, which is the limit for a word longer than four letters,
  // and "DIF" is lowercased before it is compared. "cred" is six edits from "credential" and is
  // found only as its prefix. The long count exceeds a 64-bit integer, so it must be refused and
  // not clamped.
  const ArgvCase cases[] = {
      {{},
       0,
       {"Velmora command line interface",
        "Usage:\n  quorin [flags]\n  quorin [command]",
        "Examples:\nquorin version", "  help        Help about any command"}},
      {{"--help"},
       0,
       {"Available Commands:\n  ci          CI commands\n  cluster"}},
      {{"help", "config"},
       0,
       {"Configure various tools",
        "Examples:\nquorin config docker\n"
        "quorin config maven\nquorin config npm"}},
      {{"cluster", "-h"},
       0,
       {"Cluster commands", "Global Flags:",
        "log to standard error instead of files (default true)\n"}},
      {{"git"}, 0, {"Git repository commands"}},
      {{"clustr"},
       1,
       {"Error: The following argument was not expected: clustr\n\n"
        "Did you mean this?\n\tcluster\n\nRun 'quorin --help' for usage.\n"}},
      {{"cluster", "lst"},
       1,
       {"not expected: lst\n\nDid you mean this?\n\tlist\n\n"
        "Run 'quorin cluster --help' for usage.\n"}},
      {{"credentail", "list"}, 1, {"Did you mean this?\n\tcredential\n"}},
      {{"git", "DIF"}, 1, {"Did you mean this?\n\tdiff\n"}},
      {{"cred"}, 1, {"Did you mean this?\n\tcredential\n"}},
      {{"--version"}, 0, {"quorin version "}},
      {{"git", "--nope"}, 1, {"Error: unknown flag: --nope\nUsage:\n"}},
      {{"cluster", "delete", "--bogus"},
       1,
       {"Error: unknown flag: --bogus\nUsage:\n  quorin cluster delete"}},
      {{"cluster", "reconfigure", "demo", "--sku", "t1",
        "--count=99999999999999999999"},
       1,
       {"Error: invalid argument \"99999999999999999999\" for \"--count\" "
        "flag: value out of range\nUsage:\n"}},
      {{"-v", "abc"}, 1, {"Error: ", "Usage:"}},
      {{"-v=2", "git"}, 0, {"Git repository commands"}},
      {{"--logtostderr=false", "ci"}, 0, {"CI commands"}},
      {{"help", "nothing"}, 0, {"Unknown help topic [`nothing`]", "Usage:"}},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    Outcome got = RunQuorin(f, c.args);
    std::string argv;
    for (const auto& a : c.args) argv += a + " ";
    EXPECT_EQ(got.status, c.status) << argv << "\n" << got.out;
    for (const auto& fragment : c.contains) {
      EXPECT_NE(got.out.find(fragment), std::string::npos)
          << argv << "\nwant: " << fragment << "\ngot:\n"
          << got.out;
    }
  }
}

TEST(MainTest, NoSuggestionForAWordFarFromEveryCommand) {
  testing::FakeSeams f;
  Outcome got = RunQuorin(f, {"xyzzy"});
  EXPECT_EQ(got.status, 1);
  // The whole output is compared, because a search for fragments would not notice an added
  // suggestion block.
  EXPECT_EQ(got.out,
            "Error: The following argument was not expected: xyzzy\n"
            "Run 'quorin --help' for usage.\n");
}

TEST(MainTest, VersionFlagPrintsOnlyTheShortVersion) {
  testing::FakeSeams f;
  f.WriteStore(OneboxLogin(false));
  Hooks hooks;
  // The stored login and this hook would both add lines if PreRun ran, so the exact comparison
  // below shows that it did not.
  hooks.upgrade_nudge = [](Seams& s) { term::Println(s, {"nudge"}); };
  Outcome got = RunQuorin(f, {"--version"}, hooks);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "quorin version " + CurrentBuild().version + "\n");
  // With an empty version the comparison above would still pass.
  EXPECT_FALSE(CurrentBuild().version.empty());
}

// A script reading records from standard output sees no error text there.
TEST(MainTest, ErrorsOfRecordRunsGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    bool on_err;
  };
  const Case cases[] = {
      {{"cluster", "list", "-o", "json"}, true},
      {{"credential", "list", "--output=yaml"}, true},
      {{"cluster", "list"}, false},
      {{"cluster", "list", "-o", "table"}, false},
  };
  // Every case runs without a stored login and so fails with the same message; only the stream it
  // lands on differs.
  for (const Case& c : cases) {
    testing::FakeSeams f;
    std::ostringstream err;
    term::SetErrorStream(&err);
    EXPECT_EQ(f.RunQuorin(c.args), 1);
    // The stream is held by pointer, so it must be reset before `err` goes out of scope at the end
    // of the turn.
    term::SetErrorStream(nullptr);
    const std::string shown = c.on_err ? err.str() : f.Out();
    const std::string other = c.on_err ? f.Out() : err.str();
    EXPECT_NE(shown.find("Command requires authentication"), std::string::npos)
        << c.args.back() << "\nout: " << f.Out() << "\nerr: " << err.str();
    // The other stream has to be empty, which catches a message written to both.
    EXPECT_EQ(other, "") << c.args.back();
  }
  // Once the run is over, errors are on standard output again.
  testing::FakeSeams f;
  std::ostringstream err;
  term::SetErrorStream(&err);
  term::Errorln(f.seams(), {"later"});
  term::SetErrorStream(nullptr);
  EXPECT_EQ(f.Out(), "later\n");
  EXPECT_EQ(err.str(), "");
}

TEST(MainTest, PreRunShowsEnvironmentAndTeamAfterTheReleaseCheck) {
  testing::FakeSeams f;
  f.WriteStore(OneboxLogin(false));
  Hooks hooks;
  hooks.upgrade_nudge = [](Seams& s) { term::Println(s, {"nudge"}); };
  Outcome got = RunQuorin(f, {"ci"}, hooks);
  EXPECT_EQ(got.status, 0);
  // rfind with position 0 can match only at the start, so this checks a prefix: the nudge, then
  // the environment, the team and the command's own text.
  EXPECT_EQ(got.out.rfind("nudge\nUsing env: onebox\nLogged into team: "
                          "127.0.0.1:9\nCI commands",
                          0),
            0u)
      << got.out;
}

TEST(MainTest, AnonymousUsersSeeNoEnvironmentOrTeamLine) {
  testing::FakeSeams f;
  Outcome got = RunQuorin(f, {"git"});
  // No store is written here, so the command's text has to be the very first output.
  EXPECT_EQ(got.out.rfind("Git repository commands", 0), 0u) << got.out;
}

TEST(MainTest, HelpFlagSkipsTheFrame) {
  testing::FakeSeams f;
  f.WriteStore(OneboxLogin(false));
  // With this login a plain "ci" prints the environment line; the help flag makes Run return
  // before PreRun.
  Outcome got = RunQuorin(f, {"ci", "--help"});
  EXPECT_EQ(got.out.find("Using env:"), std::string::npos);
}

TEST(MainTest, UsageEventOnlyForConsentingLoginsAndCompletedCommands) {
  for (bool consent : {true, false}) {
    testing::FakeSeams f;
    f.environ.values["VELMORA_GA_KEY"] = "UA-1-1";
    f.WriteStore(OneboxLogin(consent));
    // The step matches the "ev=10" expected in the request body below.
    f.clock.step = std::chrono::nanoseconds(10);
    // Only the consenting turn registers a request; the other turn runs the same command with the
    // same key and expects none.
    if (consent) {
      f.http.Expect(
          [](const HttpRequest& r) {
            EXPECT_NE(r.body.find("&ec=acme&ea=quorin+composer&el=&ev=10"),
                      std::string::npos)
                << r.body;
          },
          {});
    }
    EXPECT_EQ(RunQuorin(f, {"composer"}).status, 0);
  }
}

// A small tree exercising the flag checks and a command that ends early.
std::unique_ptr<CommandSpec> TestTree() {
  auto root = std::make_unique<CommandSpec>();
  root->use = "quorin";
  root->persistent_flags = LoggingFlags();
  auto make = std::make_unique<CommandSpec>();
  make->use = "make";
  // The count's default is -1, so a user can type the default itself. The case "--count=-1" passes
  // the required check, which shows that the check asks whether the flag was given and not what it
  // holds.
  make->flags = {{"name", 'n', FlagType::kString, "", "a name"},
                 {"count", 0, FlagType::kInt, "-1", "how many"},
                 {"credential", 0, FlagType::kString, "", "credential"},
                 {"file-path", 0, FlagType::kString, "", "file"},
                 {"force", 0, FlagType::kBool, "false", "force", true}};
  make->run = [](Invocation& inv) {
    // The required check comes first, so a run lacking the count reports that even when the second
    // check would pass. "not-a-flag" is not declared on this command, and the expected message
    // names only the count.
    EnsureRequiredFlags(inv, {"count", "not-a-flag"});
    EnsureAlterableFlags(inv, {"credential", "file-path"});
    // Fatalln ends the run here, so "made" is not printed when force is set.
    if (inv.Bool("force")) term::Fatalln(inv.seams, {"forced"});
    term::Println(inv.seams, {"made", inv.String("name"), inv.Int("count"),
                              inv.args.size()});
  };
  root->Add(std::move(make));
  return root;
}

TEST(FlagChecksTest, RequiredAndAlterableFlags) {
  // In "made  -1 0" the double space surrounds the empty name, and 0 is the number of arguments.
  // In "made x 2 2" the last 2 counts "a" and "b", which are collected although flags stand
  // between them.
  const ArgvCase cases[] = {
      {{"make", "--file-path", "f"},
       3,
       {"flag [count] is required but not provided."}},
      {{"make", "--count=-1", "--file-path=f"}, 0, {"made  -1 0\n"}},
      {{"make", "--count", "2"},
       3,
       {"One of flag [ --credential/--file-path ] must needs to be set."}},
      {{"make", "a", "-n", "x", "--count", "2", "b", "--credential", "c",
        "--v=4"},
       0,
       {"made x 2 2\n"}},
  };
  auto root = TestTree();
  for (const auto& c : cases) {
    // The last case hands --v=4 to gflags, whose values belong to the whole process; the saver
    // restores them at the end of each turn.
    gflags::FlagSaver restore_logging_flags;
    testing::FakeSeams f;
    // Run sets this only if it returns. When the command exits instead, RunToExit supplies the
    // status, and a negative result from it means there was no exit.
    int status = -1;
    int exited =
        f.RunToExit([&] { status = cli::Run(*root, c.args, f.seams(), {}); });
    EXPECT_EQ(exited >= 0 ? exited : status, c.status) << f.Out();
    for (const auto& fragment : c.contains) {
      EXPECT_NE(f.Out().find(fragment), std::string::npos) << f.Out();
    }
    if (c.status == 3) {
      // The shell's prompt must not stick to the message.
      EXPECT_EQ(f.Out().back(), '\n') << f.Out();
    }
  }
}

TEST(FlagChecksTest, AFatalCommandSendsNoUsageEvent) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_GA_KEY"] = "UA-1-1";
  // Consent and the key are both present, so the missing event can be put down to the fatal exit,
  // which leaves Run before PostRun.
  f.WriteStore(OneboxLogin(true));
  auto root = TestTree();
  int exited = f.RunToExit([&] {
    cli::Run(*root, {"make", "--count", "1", "--credential", "c", "--force"},
             f.seams(), {});
  });
  EXPECT_EQ(exited, 1);
  EXPECT_TRUE(f.http.sent.empty());
}

TEST(FlagChecksTest, HiddenFlagsStayOutOfHelp) {
  auto root = TestTree();
  testing::FakeSeams f;
  cli::Run(*root, {"make", "--help"}, f.seams(), {});
  EXPECT_EQ(f.Out().find("--force"), std::string::npos) << f.Out();
  // Six spaces replace the indent and "-n, " of a flag without a shorthand, so the long names line
  // up. Both descriptions start after 28 characters, a width set by the longest visible entry,
  // "--credential string".
  EXPECT_NE(f.Out().find("      --count int           how many (default -1)"),
            std::string::npos)
      << f.Out();
  EXPECT_NE(f.Out().find("  -n, --name string         a name"),
            std::string::npos)
      << f.Out();
}

}  // namespace
}  // namespace quorin::cli

/*
 * Checks the installer's host actions twice over: most tests run them against an executor that
 * records commands and a temporary root, while the last group starts real processes. A fixture
 * prefixes host paths such as /etc/apt with its own folder, so a test can read back files, modes
 * and command order after each action. Web requests and process exit go through the fake seams: an
 * answer is queued before the action that fetches it, and a fatal action is wrapped so that its
 * exit status can be compared. Init comes first in each test, as it sets the folder that commands
 * run in.
 */
#include "quorin/ci/script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "quorin/ci/openpgp_key.h"
#include "quorin/sys/interrupts.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "support/gpg_home.h"

namespace quorin::ci {
namespace {

// A command's words, one stage (the form the expectations are written in).
using Stages = std::vector<std::vector<std::string>>;

// Records every command; answers `which` from a set of known programs and
// everything else with success.
class RecordingExec final : public HostExec {
 public:
  // The command is stored before it is answered, so a failed lookup counts as run too. `which`
  // needs its program name, since at(1) throws without one.
  HostResult Execute(const HostCommand& command) override {
    ran.push_back(command);
    HostResult r;
    const auto& argv = command.argv;
    if (argv.front() == "which") {
      if (installed.count(argv.at(1))) {
        // Ends in a newline, as the real `which` prints it, so the caller has to cope with one.
        r.out = "/usr/bin/" + argv.at(1) + "\n";
      } else {
        r.error = MakeError("which: exit status 1");
      }
    }
    return r;
  }
  // Only the words are kept. A test that cares about the environment, folder or input of a command
  // must look in `ran` instead.
  std::vector<Stages> Commands() const {
    std::vector<Stages> out;
    for (const HostCommand& c : ran) out.push_back({c.argv});
    return out;
  }
  std::vector<HostCommand> ran;
  std::set<std::string> installed;
};

// The script holds references to the seams, the executor and the log, so it is declared last: it
// is built after them and destroyed before them. The temporary folder is still there too when the
// script's destructor removes a policy file.
struct Fixture {
  Fixture() : script(f.seams(), exec, log, root.path()) {
    script.Init(root.path() + "/work");
    // Present on every Debian host.
    EXPECT_EQ(util::MakeDirs(root.path() + "/etc/apt/sources.list.d", 0755),
              nullptr);
  }
  testing::FakeSeams f;
  testing::TempDir root;
  RecordingExec exec;
  std::ostringstream log;
  DebianGeneric script;
};

// The mask drops the file-type bits: a regular file's 0100600 comes back as 0600. If stat fails,
// the expectation fails without stopping the test and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ScriptTest, InitCreatesTheAppDirAndRunsInTheWorkingDir) {
  Fixture x;
  // Below the run's own folder, closed to everybody else: no other user
  // can create it first or swap a download between its check and tar.
  EXPECT_EQ(x.script.AppDir(), x.root.path() + "/work/app");
  EXPECT_EQ(ModeOf(x.script.AppDir()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(x.root.path() + "/tmp/app"));
  x.script.Run("true", {});
  // Exactly one command also shows that Init itself ran none.
  ASSERT_EQ(x.exec.ran.size(), 1u);
  EXPECT_EQ(x.exec.ran[0].dir, x.root.path() + "/work");
}

// Covers a file that does not exist yet, which is created with mode 0600, then a repeated line,
// which adds nothing.
TEST(ScriptTest, AddLineAppendsOnceWhateverTheBlanks) {
  Fixture x;
  const std::string file = x.root.path() + "/sources.list";
  x.script.AddLine(file, "deb http://a b main");
  EXPECT_EQ(ModeOf(file), 0600u);
  x.script.AddLine(file, "deb http://a b main");
  EXPECT_EQ(util::ReadFile(file).value(), "deb http://a b main\n");

  // The stored line has blanks before it and a space and tab after it. It still counts as the same
  // line, and the file is left as it was, blanks included.
  ASSERT_EQ(
      util::WriteFileAtomic(file, "first\n  deb http://a b main \t\n", 0644),
      nullptr);
  x.script.AddLine(file, "deb http://a b main");
  EXPECT_EQ(util::ReadFile(file).value(), "first\n  deb http://a b main \t\n");
  x.script.AddLine(file, "other");
  EXPECT_EQ(util::ReadFile(file).value(),
            "first\n  deb http://a b main \t\nother\n");
}

// Lines that match the pattern are dropped whole, not merely stripped of their mark: of a=1, #b=2,
// c=3 and #d=4 only a=1 and c=3 remain. The file is written anew, so its mode goes from 0644 to
// 0600.
TEST(ScriptTest, UncommentLineKeepsTheOtherLines) {
  Fixture x;
  const std::string file = x.root.path() + "/conf";
  ASSERT_EQ(util::WriteFileAtomic(file, "a=1\n#b=2\nc=3\n#d=4", 0644), nullptr);
  x.script.UncommentLine(file, "^#");
  EXPECT_EQ(util::ReadFile(file).value(), "a=1\nc=3\n");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(ScriptTest, ProcessDisableKeepsAnExistingOverride) {
  Fixture x;
  const std::string override_file =
      x.root.path() + "/etc/init/salt-minion.override";
  x.script.ProcessDisable("salt-minion");
  EXPECT_EQ(util::ReadFile(override_file).value(), "manual");
  EXPECT_EQ(ModeOf(override_file), 0600u);
  // Replaces the text with one the script would not write, so that a second disable that overwrote
  // the file would be noticed.
  ASSERT_EQ(util::WriteFileAtomic(override_file, "start on runlevel [2]", 0600),
            nullptr);
  x.script.ProcessDisable("salt-minion");
  EXPECT_EQ(util::ReadFile(override_file).value(), "start on runlevel [2]");
  const Stages disable{{"/usr/sbin/update-rc.d", "salt-minion", "disable"}};
  const Stages stop{{"/usr/sbin/service", "salt-minion", "stop"}};
  // Both rounds issue the same two commands in the same order, so a kept override file does not
  // cut the second disable short.
  EXPECT_EQ(x.exec.Commands(),
            (std::vector<Stages>{disable, stop, disable, stop}));

  x.script.ProcessEnable("salt-minion");
  // Enabling removes the override even though its text is no longer the "manual" that disabling
  // wrote.
  EXPECT_FALSE(util::ReadFile(override_file).ok());
  EXPECT_EQ(x.exec.Commands().back(),
            (Stages{{"/usr/sbin/update-rc.d", "salt-minion", "enable"}}));
}

TEST(ScriptTest, DaemonsDeactivatedThenActivatedLeaveNoPolicyFile) {
  Fixture x;
  const std::string policy = x.root.path() + "/usr/sbin/policy-rc.d";
  x.script.DeactivateDaemons();
  // Debian's maintainer scripts ask this program before they start a service, and exit status 101
  // means that the action is forbidden.
  EXPECT_EQ(util::ReadFile(policy).value(),
            "#!/bin/sh\necho \"Salt shall not start.\" >&2\nexit 101\n");
  // It has to be executable, because it is run as a program and not read as a setting.
  EXPECT_EQ(ModeOf(policy), 0755u);
  x.script.ActivateDaemons();
  EXPECT_FALSE(util::ReadFile(policy).ok());
  x.script.ActivateDaemons();  // nothing to remove is fine
}

// Left in place, policy-rc.d keeps every service on the host from starting.
TEST(ScriptTest, PolicyFileGoesWithTheScriptAndALeftOneWithTheNextRun) {
  testing::FakeSeams f;
  testing::TempDir root;
  RecordingExec exec;
  std::ostringstream log;
  const std::string policy = root.path() + "/usr/sbin/policy-rc.d";
  std::string ours;
  {
    DebianGeneric run(f.seams(), exec, log, root.path());
    run.Init(root.path() + "/work1");
    run.DeactivateDaemons();
    // Keeps the exact text, so that the same file can be put back below as if a killed run had
    // left it.
    ours = util::ReadFile(policy).value();
    // Ended between keeping daemons from starting and letting them.
  }
  EXPECT_FALSE(std::filesystem::exists(policy));
  // A killed run's, found by the next one.
  ASSERT_EQ(util::WriteFileAtomic(policy, ours, 0755), nullptr);
  {
    // Init alone must clear the file; this script never deactivates anything.
    DebianGeneric next(f.seams(), exec, log, root.path());
    next.Init(root.path() + "/work2");
    EXPECT_FALSE(std::filesystem::exists(policy));
  }
  // The administrator's own stays, in force and in place.
  const std::string theirs = "#!/bin/sh\nexit 0\n";
  // Same path and mode as the script's own file, so only the text tells the two apart.
  ASSERT_EQ(util::WriteFileAtomic(policy, theirs, 0755), nullptr);
  {
    DebianGeneric run(f.seams(), exec, log, root.path());
    run.Init(root.path() + "/work3");
    run.DeactivateDaemons();
    EXPECT_EQ(util::ReadFile(policy).value(), theirs);
    // Neither this call nor the destructor at the end of the block may remove a file that the
    // script did not write, hence the check after the block.
    run.ActivateDaemons();
  }
  EXPECT_EQ(util::ReadFile(policy).value(), theirs);
}

// Ctrl-C or a kill while apt-get runs must not leave the host unable to
// start its services.
TEST(ScriptTest, PolicyFileGoesWhenASignalEndsTheRun) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    // Created before the fork, so the parent still owns the folder and can look into it once the
    // child is gone.
    testing::TempDir root;
    const std::string policy = root.path() + "/usr/sbin/policy-rc.d";
    // The signal must really end a process, so the script runs in a child. It leaves only by the
    // signal or _Exit, and so never returns into the test runner or runs the destructors that
    // would remove the file by the ordinary way.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Must come before the signal is raised; otherwise its default action would end the child
      // with the policy file still in place.
      sys::InstallInterruptHandlers();
      testing::FakeSeams f;
      RecordingExec exec;
      std::ostringstream log;
      DebianGeneric run(f.seams(), exec, log, root.path());
      run.Init(root.path() + "/work");
      run.DeactivateDaemons();
      // A status of its own for a file that was never written. Without this check the parent would
      // find no file and take that for a successful removal.
      if (!std::filesystem::exists(policy)) std::_Exit(3);
      ::raise(signal_number);
      std::_Exit(7);  // not reached: the signal still ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must die of the signal itself, not exit normally after cleaning up, so that
    // whoever started it can see why it ended.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(std::filesystem::exists(policy));
  }
}

TEST(ScriptTest, InstallSaltMinionDoesNothingWhenPresent) {
  Fixture x;
  x.exec.installed = {"salt-minion"};
  x.script.InstallSaltMinion();
  // The lookup is the only command: with the program found, no key is fetched and apt-get is not
  // called.
  EXPECT_EQ(x.exec.Commands(),
            (std::vector<Stages>{{{"which", "salt-minion"}}}));
}

// Answers the next request, which must be a bounded GET of `url`.
void ServeKey(Fixture& x, const std::string& url, const std::string& body,
              long status = 200) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  // The address is captured by value, because the check runs when the request is made, after this
  // function has returned.
  x.f.http.Expect(
      [url](const HttpRequest& q) {
        EXPECT_EQ(q.url, url);
        // A count of zero would mean that no limit was set, and a silent server could then hold up
        // the installation.
        EXPECT_GT(q.connect_timeout.count(), 0);
        EXPECT_GT(q.timeout.count(), 0);
      },
      r);
}

// Skipping in SetUp keeps the test body from running at all. `base` is declared before `url`
// because `url` is built from it, and members are initialised in the order of their declaration.
class SigningKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::GpgHome::Available()) GTEST_SKIP() << "gpg is not installed";
  }
  const testing::SigningKey& key = testing::SharedSigningKey();
  const std::string base = "/apt/debian/8/amd64/archive/2016.11.1";
  const std::string url =
      "https://salt.example" + base + "/SALTSTACK-GPG-KEY.pub";
};

TEST_F(SigningKeyTest, InstallSaltMinionAddsTheDefaultDebianRepository) {
  Fixture x;
  x.f.environ.values["VELMORA_SALTSTACK_REPO_HOST"] = "salt.example";
  // Pins the fingerprint of the very key served below, so this is the accepted case.
  x.f.environ.values["VELMORA_SALTSTACK_KEY_FINGERPRINTS"] = key.fingerprint;
  ServeKey(x, url, key.armoured);
  x.script.InstallSaltMinion();
  // No apt-key: the key is trusted for the Salt repository alone.
  EXPECT_EQ(x.exec.Commands(),
            (std::vector<Stages>{
                {{"which", "salt-minion"}},
                {{"/usr/bin/apt-get", "update"}},
                {{"/usr/bin/apt-get", "install", "-y", "salt-minion"}},
            }));
  const std::string keyring = x.root.path() + "/etc/apt/keyrings/saltstack.gpg";
  // The key is served armoured but stored in binary form, so the comparison is with the decoded
  // bytes.
  EXPECT_EQ(util::ReadFile(keyring).value(),
            ReadOpenPgpKeys(key.armoured).value().binary);
  EXPECT_EQ(ModeOf(keyring), 0644u);
  // The test root decides only where the listing is written. The path inside signed-by stays the
  // plain host path, as apt itself will read it.
  EXPECT_EQ(
      util::ReadFile(x.root.path() + "/etc/apt/sources.list.d/saltstack.list")
          .value(),
      "deb [signed-by=/etc/apt/keyrings/saltstack.gpg] http://salt.example" +
          base + " jessie main\n");
  EXPECT_NE(x.log.str().find("Fetching the signing key " + url + "\n"),
            std::string::npos)
      << x.log.str();
}

// An installation that trusted the key through apt-key left the same line
// unsigned; beside the signed one apt would refuse the whole listing.
TEST_F(SigningKeyTest, TheUnsignedLineOfAnOlderInstallationGoes) {
  Fixture x;
  x.f.environ.values["VELMORA_SALTSTACK_REPO_HOST"] = "salt.example";
  x.f.environ.values["VELMORA_SALTSTACK_KEY_FINGERPRINTS"] = key.fingerprint;
  ServeKey(x, url, key.armoured);
  const std::string list =
      x.root.path() + "/etc/apt/sources.list.d/saltstack.list";
  const std::string other =
      "# kept as written\ndeb http://mirror.example/salt jessie main\n";
  ASSERT_FALSE(util::MakeDirs(util::DirName(list), 0755));
  // The blanks around the old line show that it is recognised without an exact match. Mode 0640
  // differs from the 0600 given to a new listing, so the check at the end proves that the existing
  // mode is kept.
  ASSERT_FALSE(util::WriteFileAtomic(
      list, other + "  deb http://salt.example" + base + " jessie main \n",
      0640));
  x.script.InstallSaltMinion();
  // The signed line goes to the end, after the untouched lines, and not into the old one's place.
  EXPECT_EQ(util::ReadFile(list).value(),
            other +
                "deb [signed-by=/etc/apt/keyrings/saltstack.gpg] "
                "http://salt.example" +
                base + " jessie main\n");
  EXPECT_EQ(ModeOf(list), 0640u);
}

// A key that is not the pinned one, or cannot be had, stops the run before
// apt hears of the repository.
TEST_F(SigningKeyTest, RefusedKeyChangesNothing) {
  testing::GpgHome other;
  const std::string other_fingerprint =
      other.Generate("Someone Else <else@example.test>", "ed25519");
  const std::string other_key = other.Export({"--armor"});
  // Each case pairs the pinned fingerprint with what the server sends. One good key in the file is
  // not enough: with a second one beside it the whole file is refused and both fingerprints are
  // printed. An empty pin refuses too, rather than accepting whatever arrives.
  const struct {
    const char* name;
    std::string pinned;
    std::string body;
    long status;
    std::vector<std::string> printed;
  } cases[] = {
      {"another key",
       key.fingerprint,
       other_key,
       200,
       {"the signing key from " + url + " has fingerprint " +
            other_fingerprint + ", expected " + key.fingerprint +
            "; apt was not told to trust it",
        "VELMORA_SALTSTACK_KEY_FINGERPRINTS"}},
      {"a key slipped in beside",
       key.fingerprint,
       key.armoured + other_key,
       200,
       {"has fingerprint " + key.fingerprint + ", " + other_fingerprint}},
      {"nothing pinned",
       "",
       key.armoured,
       200,
       {"expected a pinned fingerprint (none is set)"}},
      {"not a key",
       key.fingerprint,
       "<html>moved</html>",
       200,
       {"the signing key from " + url + ": not an OpenPGP key file"}},
      {"not found",
       key.fingerprint,
       "",
       404,
       {"GET " + url + " answered HTTP 404"}},
  };
  for (const auto& c : cases) {
    Fixture x;
    x.f.environ.values["VELMORA_SALTSTACK_REPO_HOST"] = "salt.example";
    x.f.environ.values["VELMORA_SALTSTACK_KEY_FINGERPRINTS"] = c.pinned;
    ServeKey(x, url, c.body, c.status);
    EXPECT_EQ(x.f.RunToExit([&] { x.script.InstallSaltMinion(); }), 1)
        << c.name;
    for (const std::string& text : c.printed) {
      EXPECT_TRUE(x.f.Printed(text)) << c.name << ": " << x.f.Out();
    }
    // Not even the folder may exist, so the refusal comes before anything is prepared for the key.
    EXPECT_FALSE(std::filesystem::exists(x.root.path() + "/etc/apt/keyrings"))
        << c.name;
    EXPECT_FALSE(
        util::ReadFile(x.root.path() + "/etc/apt/sources.list.d/saltstack.list")
            .ok())
        << c.name;
    // No apt-get update after the lookup: the run ended before apt was called.
    EXPECT_EQ(x.exec.Commands(),
              (std::vector<Stages>{{{"which", "salt-minion"}}}))
        << c.name;
  }
}

TEST_F(SigningKeyTest, TransportFailureNamesTheKeyAddress) {
  Fixture x;
  x.f.environ.values["VELMORA_SALTSTACK_REPO_HOST"] = "salt.example";
  HttpResponse failed;
  failed.error = MakeError("Connection timed out after 15000 milliseconds");
  // No check of the request is given here; only the answer matters. No fingerprint is pinned
  // either, as the failed fetch ends the run before any key could be compared.
  x.f.http.Expect(nullptr, failed);
  EXPECT_EQ(x.f.RunToExit([&] { x.script.InstallSaltMinion(); }), 1);
  EXPECT_TRUE(
      x.f.Printed("fetching the signing key " + url + ": Connection timed out"))
      << x.f.Out();
}

TEST(ScriptTest, SignedByJoinsTheLineOptions) {
  EXPECT_EQ(WithSignedBy("deb http://h/apt jessie main", "/k.gpg"),
            "deb [signed-by=/k.gpg] http://h/apt jessie main");
  // An entry takes a single bracketed group of options, so signed-by joins the one already there
  // instead of opening a second.
  EXPECT_EQ(WithSignedBy("deb-src [arch=amd64] http://h/apt x main", "/k.gpg"),
            "deb-src [signed-by=/k.gpg arch=amd64] http://h/apt x main");
  EXPECT_EQ(
      KeyringPath(DebianRepos(testing::FakeSeams().environ).at("gcsfuse")),
      "/etc/apt/keyrings/gcsfuse.gpg");
}

TEST_F(SigningKeyTest, SaltRepositoryChoice) {
  // The first key in the list picks the repository. A further one is ignored with a message in the
  // log, and an unknown one adds no repository, yet the packages are still installed.
  const struct {
    std::vector<std::string> keys;
    std::string listing_line;  // empty: no line written
    bool logs_extra;
  } cases[] = {
      {{"gcsfuse"},
       "deb [signed-by=/etc/apt/keyrings/gcsfuse.gpg] "
       "http://packages.cloud.google.com/apt gcsfuse-jessie main",
       false},
      {{"saltstack-2015.8-ubuntu-14.04", "gcsfuse"},
       "deb [signed-by=/etc/apt/keyrings/saltstack.gpg] "
       "http://repo.saltstack.com/apt/ubuntu/14.04/amd64/2015.8 trusty "
       "main",
       true},
      {{"no-such-repo"}, "", false},
  };
  for (const auto& c : cases) {
    Fixture x;
    x.exec.installed = {"salt-minion"};  // the master is missing
    x.f.environ.values["VELMORA_SALTSTACK_KEY_FINGERPRINTS"] = key.fingerprint;
    x.f.environ.values["VELMORA_GOOGLE_APT_KEY_FINGERPRINTS"] = key.fingerprint;
    // An answer is queued only where a repository is expected. For the Ubuntu case the key comes
    // from the "latest" folder although the listing names 2015.8.
    if (!c.listing_line.empty()) {
      ServeKey(x,
               c.keys[0] == "gcsfuse"
                   ? "https://packages.cloud.google.com/apt/doc/apt-key.gpg"
                   : "https://repo.saltstack.com/apt/ubuntu/14.04/amd64/"
                     "latest/SALTSTACK-GPG-KEY.pub",
               key.armoured);
    }
    x.script.InstallSaltMaster(c.keys);
    const auto commands = x.exec.Commands();
    // Stops the test early if commands are missing, as the index size() - 2 below would otherwise
    // wrap round.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.back(),
              (Stages{{"/usr/bin/apt-get", "install", "-y", "salt-master",
                       "salt-api", "salt-minion"}}));
    EXPECT_EQ(commands[commands.size() - 2],
              (Stages{{"/usr/bin/apt-get", "update"}}));
    EXPECT_EQ(x.f.http.sent.size(), c.listing_line.empty() ? 0u : 1u)
        << c.keys[0];
    // Both listings are joined, so a line written to the second file as well would show up as
    // extra text.
    std::string listed;
    for (const char* f : {"/etc/apt/sources.list.d/saltstack.list",
                          "/etc/apt/sources.list.d/gcsfuse.list"}) {
      auto text = util::ReadFile(x.root.path() + f);
      if (text.ok()) listed += text.value();
    }
    EXPECT_EQ(listed, c.listing_line.empty() ? "" : c.listing_line + "\n");
    EXPECT_EQ(x.log.str().find("Found more than 1 argument when expected 1") !=
                  std::string::npos,
              c.logs_extra);
  }
}

TEST(ScriptTest, FatalActionsEndWithStatusOne) {
  Fixture x;
  EXPECT_EQ(
      x.f.RunToExit([&] { x.script.CheckPathExists(x.root.path() + "/nope"); }),
      1);
  EXPECT_TRUE(x.f.Printed(x.root.path() + "/nope not found"));
  // The blank and the exclamation mark lie outside the base64 alphabet, so decoding fails and the
  // action is fatal.
  EXPECT_EQ(x.f.RunToExit([&] {
    x.script.WriteBase64String(x.root.path() + "/f", "not base64!");
  }),
            1);
  EXPECT_EQ(
      x.f.RunToExit([&] { x.script.Chmod(x.root.path() + "/nope", 0600); }), 1);
}

TEST(ScriptTest, Base64FilesRoundTrip) {
  Fixture x;
  // 1048576 bytes leave a remainder of 1 when divided by 3, so the encoded text also has to end in
  // padding. Since 7 is odd, i * 7 runs through all 256 byte values, zero and newline among them.
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string path = x.root.path() + "/blob";
  ASSERT_EQ(x.script.WriteBytes(path, bytes), nullptr);
  const std::string text = x.script.ReadAsBase64(path);
  x.script.WriteBase64String(path + "2", text);
  EXPECT_EQ(util::ReadFile(path + "2").value(), bytes);
  EXPECT_EQ(ModeOf(path + "2"), 0600u);
  // A missing file gives an empty text and does not end the run, unlike the fatal actions.
  EXPECT_EQ(x.script.ReadAsBase64(x.root.path() + "/missing"), "");
}

// The real host executor: the program's process runner.
class SystemExecTest : public ::testing::Test {
 protected:
  std::unique_ptr<HostExec> exec = NewSystemHostExec();
  std::ostringstream log;
  testing::TempDir dir;
  testing::FakeSeams f;
};

TEST_F(SystemExecTest, SecretsTravelInTheEnvironmentNotTheEchoLine) {
  DebianGeneric script(f.seams(), *exec, log, dir.path());
  script.Init(dir.path() + "/work");
  script.SetEnv("STORE_PASS", "s3cr3t-value");
  const std::string out =
      script.CmdOut("", "sh", {"-c", "printf '%s|' \"$STORE_PASS\"; pwd"});
  // `pwd` ends its output with a newline that is absent here, so CmdOut strips it. The folder also
  // shows that the command ran in the one given to Init.
  EXPECT_EQ(out, "s3cr3t-value|" + dir.path() + "/work");
  // Position 0 means that the echo comes before anything else in the log. The variable's name
  // appears unexpanded, since only the shell replaces it.
  EXPECT_EQ(log.str().find("+ sh -c printf '%s|' \"$STORE_PASS\"; pwd\n"), 0u)
      << log.str();
  // Only the value the installer asked for is shown, never the variable.
  EXPECT_EQ(log.str().find("s3cr3t-value"), log.str().find("RESULT=") + 7);
}

TEST_F(SystemExecTest, InputsFailuresAndTimeLimits) {
  // The fields are the words, environment, folder, input and capture flag, in that order. The
  // relative name in.txt proves the folder, and its content proves the input.
  HostResult r = exec->Execute(
      {{"sh", "-c", "cat > in.txt"}, {}, dir.path(), "from stdin", false});
  ASSERT_EQ(r.error, nullptr) << ErrorText(r.error);
  EXPECT_EQ(util::ReadFile(dir.path() + "/in.txt").value(), "from stdin");
  r = exec->Execute({{"false"}, {}, dir.path(), "", false});
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(ErrorText(r.error), "false: exit status 1");
  // Here the program cannot even be started, unlike `false`, which starts and fails. Only its name
  // is expected in the message.
  r = exec->Execute({{"/no/such/program"}, {}, dir.path(), "", false});
  ASSERT_NE(r.error, nullptr);
  EXPECT_NE(ErrorText(r.error).find("/no/such/program"), std::string::npos);
  // A step that never ends is stopped at its limit.
  std::unique_ptr<HostExec> bounded =
      NewSystemHostExec(std::chrono::seconds(1));
  // Without the limit this would hold the test for ten minutes.
  r = bounded->Execute({{"sleep", "600"}, {}, dir.path(), "", false});
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(ErrorText(r.error),
            "sleep: still running after 1 seconds; it was stopped");
}

// A megabyte is far more than a pipe holds by default, so the runner has to keep feeding and
// draining the process while it runs. `wc` reports the 1048576 input bytes in 8 characters,
// newline included, and the zero bytes after it must all be counted: 1048584 in total.
TEST_F(SystemExecTest, CapturesAMegabyteOfOutputAndAMegabyteOfInput) {
  const std::string input(1 << 20, 'i');
  HostResult r = exec->Execute(
      {{"sh", "-c", "wc -c; head -c 1048576 /dev/zero"}, {}, "", input, true});
  ASSERT_EQ(r.error, nullptr) << ErrorText(r.error);
  EXPECT_EQ(r.out.size(), 1048576u + std::string("1048576\n").size());
  EXPECT_EQ(r.out.substr(0, 8), "1048576\n");
}

// The working folder need not exist yet: commands run in it all the same,
// rather than failing with an error that names the program.
TEST_F(SystemExecTest, InitCreatesAMissingWorkingFolder) {
  DebianGeneric script(f.seams(), *exec, log, dir.path());
  // Two levels are missing, so the parent folder has to be created as well.
  const std::string work = dir.path() + "/scratch/ci-work";
  script.Init(work);
  EXPECT_EQ(ModeOf(work), 0700u);
  ASSERT_EQ(script.Run("touch", {"made-here"}), nullptr) << log.str();
  EXPECT_TRUE(std::filesystem::exists(work + "/made-here"));
}

}  // namespace
}  // namespace quorin::ci

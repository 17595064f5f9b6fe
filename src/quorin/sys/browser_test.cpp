#include "quorin/sys/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/fake_seams.h"

namespace quorin::sys {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a generous bound passes; the bound only
// keeps a broken build from hanging the suite.
template <typename Pred>
bool WaitFor(Pred done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SystemBrowserTest, BrowserGetsNoTerminalInputAndItsOwnSession) {
  testing::TempDir dir;
  // The "browser" reports what its standard input is and its session id
  // (field 6 of /proc/self/stat) into the file named as the page address.
  const std::string script = dir.path() + "/browser.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "{ readlink /proc/$$/fd/0; "
                           "cut -d' ' -f6 /proc/$$/stat; } > \"$1.part\"\n"
                           "mv \"$1.part\" \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  testing::MapEnviron environ;
  environ.values["BROWSER"] = script + ":ignored-second-browser";
  const std::string report = dir.path() + "/report";
  ASSERT_EQ(SystemBrowser(environ).Open(report), nullptr);
  ASSERT_TRUE(WaitFor([&] { return ::access(report.c_str(), F_OK) == 0; }));
  std::istringstream lines(ReadAll(report));
  std::string input, session;
  std::getline(lines, input);
  std::getline(lines, session);
  EXPECT_EQ(input, "/dev/null");
  ASSERT_FALSE(session.empty());
  EXPECT_NE(std::stol(session), static_cast<long>(::getsid(0)));
}

// A pseudo-terminal: the reader reads the slave side, the test types on the
// master side.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      ADD_FAILURE() << "openpty failed";
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  void Type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  bool Echoing() const {
    termios modes;
    ::tcgetattr(slave_, &modes);
    return (modes.c_lflag & ECHO) != 0;
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct MaskedCase {
  std::string label;
  std::string typed_ahead;  // before the reader starts
  std::string typed;        // once it has masked the terminal
  std::string want;         // the secret, or "error: <text>"
  std::string stars;
};

void PrintTo(const MaskedCase& c, std::ostream* os) { *os << c.label; }

class MaskedReaderTable : public ::testing::TestWithParam<MaskedCase> {};

TEST_P(MaskedReaderTable, ReadsTheSecretAndRestoresTheTerminal) {
  const MaskedCase& c = GetParam();
  Pty pty;
  pty.Type(c.typed_ahead);
  std::ostringstream echo;
  TerminalSecretReader reader(pty.slave());
  auto read =
      std::async(std::launch::async, [&] { return reader.ReadSecret(echo); });
  if (!c.typed.empty()) {
    ASSERT_TRUE(WaitFor([&] {
      return !pty.Echoing() || read.wait_for(0s) == std::future_status::ready;
    }));
    pty.Type(c.typed);
  }
  if (read.wait_for(20s) != std::future_status::ready) {
    // The reader lost what was typed: give it a line so the test can end.
    pty.Type("\n");
    ADD_FAILURE() << "the reader is still waiting";
  }
  Result<std::string> got = read.get();
  EXPECT_EQ(got.ok() ? got.value() : "error: " + got.error()->Text(), c.want);
  EXPECT_EQ(echo.str(), c.stars);
  EXPECT_TRUE(pty.Echoing()) << "echo left off";
}

const std::string kLongToken(3000, 'k');

const MaskedCase kMaskedCases[] = {
    {"typed_line", "", "cli-abc\n", "cli-abc", "*******"},
    // A pasted "team<enter>token<enter>" leaves the token typed ahead.
    {"typed_ahead_is_kept", "cli-ahead\n", "", "cli-ahead", "*********"},
    {"ctrl_d_after_characters_ends_input", "", "abc\x04\n", "abc", "***"},
    {"ctrl_d_alone_is_end_of_input", "", "\x04",
     "error: standard input has ended", ""},
    {"ctrl_c_interrupts", "", "ab\x03", "error: interrupted", "**"},
    {"backspace_removes", "",
     "abx\x7f"
     "c\r",
     "abc", "***\b \b*"},
    {"long_token", "", kLongToken + "\n", kLongToken, std::string(3000, '*')},
};

std::string MaskedName(const ::testing::TestParamInfo<MaskedCase>& info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Masked, MaskedReaderTable,
                         ::testing::ValuesIn(kMaskedCases), MaskedName);

// A signal that ends the process during the masked read gives the terminal
// its echo back first, then ends the process as that signal would.
TEST(MaskedReaderTest, EndingSignalRestoresEchoAndStillKills) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    Pty pty;
    ASSERT_TRUE(pty.Echoing());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ostringstream echo;
      TerminalSecretReader(pty.slave()).ReadSecret(echo);
      ::_exit(42);  // reached only if the signal did not end the read
    }
    ASSERT_TRUE(WaitFor([&] { return !pty.Echoing(); }));
    ::kill(child, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << "status " << status;
    EXPECT_TRUE(pty.Echoing()) << "signal " << signal_number;
  }
}

}  // namespace
}  // namespace quorin::sys

#include "quorin/sys/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <ostream>
#include <vector>

extern char** environ;

namespace quorin::sys {

Error SystemBrowser::Open(const std::string& url) {
  std::string browser = environ_.GetOr("BROWSER");
  browser = browser.substr(0, browser.find(':'));
  if (browser.empty()) browser = "xdg-open";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A text-mode browser must not read what the user types next (the token):
  // it gets no terminal input, and its own session leaves it without a
  // controlling terminal. Its chatter would mix into quorin's own output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv{browser.data(), const_cast<char*>(url.c_str()),
                          nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, browser.c_str(), &actions, &attributes,
                        argv.data(), ::environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return MakeError("cannot start " + browser + ": " + std::strerror(rc));
  return nullptr;
}

namespace {

// What a signal handler needs to give the terminal its echo back.
volatile sig_atomic_t g_masked_fd = -1;
termios g_saved_modes;

constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Restores the terminal, then dies of the same signal as if unhandled.
void RestoreAndDie(int signal_number) {
  if (g_masked_fd >= 0) ::tcsetattr(g_masked_fd, TCSANOW, &g_saved_modes);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Holds the terminal in masked mode for one read and puts it back on every
// way out: return, or a signal that ends the process.
class MaskedMode {
 public:
  explicit MaskedMode(int fd) : fd_(fd) {}
  Error Enter() {
    if (::tcgetattr(fd_, &g_saved_modes) != 0)
      return MakeError(std::string("not a terminal: ") + std::strerror(errno));
    termios raw = g_saved_modes;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    struct sigaction action {};
    action.sa_handler = &RestoreAndDie;
    sigemptyset(&action.sa_mask);
    g_masked_fd = fd_;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
      // An ignored signal (nohup) stays ignored: it ends nothing.
      if (previous_[i].sa_handler != SIG_IGN)
        ::sigaction(kRestoringSignals[i], &action, nullptr);
    }
    // TCSANOW, not TCSAFLUSH: what was typed ahead (a pasted token) stays.
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
      Error err = MakeError(std::strerror(errno));
      Leave();
      return err;
    }
    entered_ = true;
    return nullptr;
  }
  ~MaskedMode() { Leave(); }

 private:
  void Leave() {
    if (entered_) ::tcsetattr(fd_, TCSANOW, &g_saved_modes);
    entered_ = false;
    if (g_masked_fd < 0) return;
    g_masked_fd = -1;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
  }

  int fd_;
  bool entered_ = false;
  struct sigaction previous_[std::size(kRestoringSignals)]{};
};

}  // namespace

Result<std::string> TerminalSecretReader::ReadSecret(std::ostream& echo) {
  MaskedMode mode(fd_);
  if (Error err = mode.Enter()) return err;
  std::string secret;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MakeError("standard input has ended");
    if (c == '\n' || c == '\r') break;
    if (c == 3) return MakeError("interrupted");  // raw mode raises no SIGINT
    if (c == 4) {
      // Ctrl-D ends the input, as at a normal prompt: alone it means there
      // is nothing, after some characters it sends them.
      if (secret.empty()) return MakeError("standard input has ended");
      break;
    }
    if (c == 127 || c == 8) {
      if (!secret.empty()) {
        secret.pop_back();
        echo << "\b \b" << std::flush;
      }
      continue;
    }
    secret += c;
    echo << '*' << std::flush;
  }
  return secret;
}

}  // namespace quorin::sys

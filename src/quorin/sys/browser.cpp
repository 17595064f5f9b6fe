#include "quorin/sys/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  // The browser's chatter would mix into quorin's own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{browser.data(), const_cast<char*>(url.c_str()),
                          nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, browser.c_str(), &actions, nullptr, argv.data(),
                        ::environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return MakeError("cannot start " + browser + ": " + std::strerror(rc));
  return nullptr;
}

Result<std::string> TerminalSecretReader::ReadSecret(std::ostream& echo) {
  termios saved;
  if (::tcgetattr(0, &saved) != 0)
    return MakeError(std::string("not a terminal: ") + std::strerror(errno));
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSAFLUSH, &raw) != 0)
    return MakeError(std::strerror(errno));
  std::string secret;
  Error err;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = MakeError("standard input has ended");
      break;
    }
    if (c == '\n' || c == '\r') break;
    if (c == 3) {  // Ctrl-C: raw mode keeps the signal from being raised
      err = MakeError("interrupted");
      break;
    }
    if (c == 4 && secret.empty()) {
      err = MakeError("standard input has ended");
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
  ::tcsetattr(0, TCSADRAIN, &saved);  // keep what was typed ahead
  if (err) return err;
  return secret;
}

}  // namespace quorin::sys

#pragma once

#include "quorin/util/seams.h"

namespace quorin::sys {

// The browser named by BROWSER (the first of a colon-separated list), else
// xdg-open; started directly, without a shell, and not waited for. It runs
// in its own session with standard input from /dev/null, so it never reads
// from the terminal.
class SystemBrowser : public BrowserOpener {
 public:
  explicit SystemBrowser(const Environ& environ) : environ_(environ) {}
  Error Open(const std::string& url) override;

 private:
  const Environ& environ_;
};

// Masked reading from the controlling terminal on standard input.
// Typed-ahead input is kept; Ctrl-D ends the input; a signal that ends the
// process during the read restores the terminal first.
class TerminalSecretReader : public SecretReader {
 public:
  explicit TerminalSecretReader(int fd = 0) : fd_(fd) {}
  Result<std::string> ReadSecret(std::ostream& echo) override;

 private:
  int fd_;
};

}  // namespace quorin::sys

#pragma once

#include "quorin/util/seams.h"

namespace quorin::sys {

// The browser named by BROWSER (the first of a colon-separated list), else
// xdg-open; started directly, without a shell, and not waited for.
class SystemBrowser : public BrowserOpener {
 public:
  explicit SystemBrowser(const Environ& environ) : environ_(environ) {}
  Error Open(const std::string& url) override;

 private:
  const Environ& environ_;
};

// Masked reading from the controlling terminal on standard input.
class TerminalSecretReader : public SecretReader {
 public:
  Result<std::string> ReadSecret(std::ostream& echo) override;
};

}  // namespace quorin::sys

#pragma once

// How a remote shell that ran ended, when not with status 0. The SshShell
// seam returns it as its error, so the command can end as ssh does: with
// the remote shell's status, or 255 and a message when no status came.

#include <string>
#include <utility>

#include "quorin/util/error.h"

namespace quorin {

class SshShellEnded : public ErrorValue {
 public:
  SshShellEnded(int status, std::string message)
      : status_(status), message_(std::move(message)) {}
  // The remote shell's exit status; 255 when none came (a lost connection,
  // a shell ended by a signal).
  int status() const { return status_; }
  // Why no status came; empty when one did.
  const std::string& message() const { return message_; }
  std::string Text() const override {
    return message_.empty() ? "exit status " + std::to_string(status_)
                            : message_;
  }

 private:
  int status_;
  std::string message_;
};

// The ending `err` reports, or null when it is a failure before the shell.
inline const SshShellEnded* AsShellEnd(const Error& err) {
  return dynamic_cast<const SshShellEnded*>(err.get());
}

}  // namespace quorin

#pragma once

// The SshShell seam on libssh2: libssh2 sends terminal modes with the
// pseudo-terminal request (libssh 0.10 cannot), and its known-hosts API
// reads and writes OpenSSH's known_hosts format.

#include "quorin/util/seams.h"

namespace quorin::sys {

class Libssh2Shell : public SshShell {
 public:
  Error OpenShell(const SshShellRequest& request) override;
};

// The pseudo-terminal's modes as the SSH protocol encodes them: ECHO on,
// 14400 baud in and out, then TTY_OP_END.
std::string EncodedTerminalModes();

}  // namespace quorin::sys

#pragma once

// The SshShell seam on libssh: it signs with rsa-sha2-256/512, which
// OpenSSH 8.8 and later require of RSA user and host keys. Host keys are
// checked with our own known_hosts reader (util/known_hosts.h), which reads
// the file as ssh does.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::sys {

// Asked for the passphrase of an encrypted private key, with the prompt to
// show; an error when nobody can be asked.
using PassphraseAsker =
    std::function<Result<std::string>(const std::string& prompt)>;

// A shell that ends with a status other than 0, or loses its connection,
// comes back as an SshShellEnded error (util/ssh_shell_end.h).
class LibsshShell : public SshShell {
 public:
  void SetPassphraseAsker(PassphraseAsker asker) {
    passphrase_ = std::move(asker);
  }
  Error OpenShell(const SshShellRequest& request) override;

 private:
  PassphraseAsker passphrase_;
};

// Whether a private key's text (PEM, PKCS#8 or OpenSSH's own format) is
// protected by a passphrase.
bool PrivateKeyIsEncrypted(std::string_view text);

// The host key algorithms to offer, those of the key types already recorded
// for the host first (as ssh orders them), so the server shows that key.
std::string HostKeyAlgorithms(const std::vector<std::string>& known_types);

}  // namespace quorin::sys

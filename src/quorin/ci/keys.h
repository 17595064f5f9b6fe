#pragma once

// Key material made by `ci init`: the host's SSH key pair and the private
// certificate authority of a self-signed Jenkins master.

#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

struct SSHKeyPair {
  std::string public_line;  // "ssh-rsa <base64>", no trailing newline
  std::string private_pem;  // PEM "RSA PRIVATE KEY" (PKCS #1)
};

// A 2048-bit RSA key from the secure random source.
Result<SSHKeyPair> GenerateSSHKeyPair();

struct CAFiles {
  std::string cert_pem;
  std::string key_pem;
};

// A new private CA: common name `cn`, the host entry 127.0.0.1, RSA 2048,
// CA basic constraints with a maximum path length of 2, valid 87600 hours.
Result<CAFiles> CreateCA(const std::string& cn);

// A server certificate signed by the CA: common name `cn`, the IP
// addresses `ips` as its subject alternative names (in that order), RSA
// 2048, usages signing, key encipherment, server and client auth, valid
// 87600 hours. `cert_pem` is the certificate alone.
Result<CAFiles> IssueServerCert(const CAFiles& ca, const std::string& cn,
                                const std::vector<std::string>& ips);

// Creates the CA and writes CACertFile (0644) and CAKeyFile (0600) below
// `root` (empty on a real host), creating the certificate folder.
Error WriteCA(const Environ& environ, const std::string& root);

}  // namespace quorin::ci

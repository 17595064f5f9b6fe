#pragma once

// The Jenkins credential store of a master: Jenkins' master key, its secret
// encryption key file and credentials.xml holding the Conduit token, in
// Jenkins' legacy "::::MAGIC::::" AES-128-ECB form that it still reads.

#include <string>

#include "quorin/ci/params.h"
#include "quorin/util/error.h"

namespace quorin::ci {

inline constexpr const char* kJenkinsHome = "/var/lib/jenkins/.jenkins";
inline constexpr const char* kMagic = "::::MAGIC::::";

// The first 16 bytes of the SHA-256 digest of `bytes`.
std::string toAes128Key(const std::string& bytes);

// AES-128-ECB with PKCS #7 padding under the 16-byte `key`; `plaintext`
// already ends in the marker.
Result<std::string> encrypt(const std::string& plaintext,
                            const std::string& key);

// Jenkins' credential store: master.key (128 random bytes as 256
// lower-case hex characters, no line break), hudson.util.Secret (the master
// AES key's E(payload + magic) for a 256-byte random payload whose first 16
// bytes are the credential key) and credentials.xml holding the token.
struct JenkinsCredentials {
  std::string master_key;
  std::string hudson_util_secret;
  std::string credentials_xml;
};
Result<JenkinsCredentials> NewCredentials(const InitParams& p);
// The store under the master key and hudson.util.Secret Jenkins already
// has (the credentials it keeps stay readable); an error when the secret
// file was not sealed by that key.
Result<JenkinsCredentials> CredentialsUnder(
    const InitParams& p, const std::string& master_key,
    const std::string& hudson_util_secret);
// The inverse of encrypt (padding removed).
Result<std::string> decrypt(const std::string& ciphertext,
                            const std::string& key);

// The three files under `home` (kJenkinsHome on a real host); the first
// error met.
Error writeCredentials(const std::string& home, const InitParams& p);

}  // namespace quorin::ci

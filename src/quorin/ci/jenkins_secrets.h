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

// Writes <home>/secrets/master.key (128 random bytes as 256 lower-case hex
// characters, no line break) and returns the master AES key.
Result<std::string> writeMasterKey(const std::string& home);

// Writes <home>/secrets/hudson.util.Secret = E(master key, payload + magic)
// for a 256-byte random payload; returns the credential key (the payload's
// first 16 bytes).
Result<std::string> writeHudsonUtilSecret(const std::string& home,
                                          const std::string& master_key);

// The three files under `home` (kJenkinsHome on a real host); the first
// error met.
Error writeCredentials(const std::string& home, const InitParams& p);

}  // namespace quorin::ci

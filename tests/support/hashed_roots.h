#pragma once

// A folder of trusted roots in OpenSSL's hashed layout (what c_rehash and
// Debian's update-ca-certificates make of /etc/ssl/certs): each root under
// "<subject hash>.0", looked up by the issuer a chain names.

#include <string>

namespace quorin::testing {

// Writes the PEM certificate `root_pem` into `dir` under its hashed name.
// Returns false when it is no certificate or cannot be written.
bool AddHashedRoot(const std::string& dir, const std::string& root_pem);

}  // namespace quorin::testing

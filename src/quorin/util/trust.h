#pragma once

#include <string>

#include "quorin/util/seams.h"

namespace quorin::util {

// The root certificates every TLS connection trusts, gRPC and libcurl alike:
// the bundle SSL_CERT_FILE names, as for every OpenSSL program, else the
// operating system's.
std::string TrustBundlePath(const Environ& environ);

}  // namespace quorin::util

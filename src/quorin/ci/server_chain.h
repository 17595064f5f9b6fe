#pragma once

// The certificate chain a Jenkins server presents, read with verification
// turned off only so that it can be shown to the user, and checked against
// the system's trusted roots.

#include <chrono>
#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

struct ChainCert {
  std::string pem;
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ips;
  std::string not_before;  // "2006-01-02 15:04:05 +0000 UTC"
  std::string not_after;
};

// Host and port of an https:// address (port 443 when none); an error for
// any other address.
Result<std::pair<std::string, std::string>> HttpsHostPort(
    const std::string& url);

// Connects to the https:// address, completes a TLS handshake without
// verifying the peer and returns the chain it presented, leaf first. The
// whole exchange is bounded by `timeout`; errors name the server.
Result<std::vector<ChainCert>> FetchChain(const std::string& url,
                                          std::chrono::milliseconds timeout);

// True when the leaf verifies against the trusted roots (SSL_CERT_FILE when
// set, else the system's), with the rest of the chain as intermediates and
// no host-name check.
bool ChainTrusted(const Environ& environ, const std::vector<ChainCert>& chain);

// Parses PEM certificates (for tests and the saved chain).
Result<std::vector<ChainCert>> DescribePem(const std::string& pem);

}  // namespace quorin::ci

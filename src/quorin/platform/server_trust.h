#pragma once

// Checks the API server's certificate chain once the TLS handshake is done,
// before any call (and so any credential) goes out.
//
// Handing the whole root bundle to the RPC library costs every dialling
// command a parse of all ~140 roots (about 20 ms with OpenSSL 3). Here the
// roots come from the system's hashed certificate folder, where OpenSSL reads
// only the issuer a chain names; the bundle is read only when that folder
// does not vouch for the chain, so nothing trusted before is refused now.

#include <memory>
#include <string>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace grpc {
class ChannelCredentials;
}

namespace quorin::platform {

struct TrustRoots {
  std::string hashed_dir;   // c_rehash layout; empty: none
  std::string bundle_file;  // PEM roots; empty: none
};

// SSL_CERT_FILE alone when set, as for every OpenSSL program; otherwise
// SSL_CERT_DIR (or /etc/ssl/certs) first and the system bundle after it.
TrustRoots TrustRootsFrom(const Environ& environ);

// Null when `chain_pem` (the server's certificate first, then what it sent
// to link it to a root) leads to a trusted root and names `host` (a DNS name
// or an IP address literal) for a TLS server.
Error VerifyServerChain(const std::string& chain_pem, const std::string& host,
                        const TrustRoots& roots);

// TLS channel credentials that check the server with VerifyServerChain.
std::shared_ptr<grpc::ChannelCredentials> VerifyingTlsCredentials(
    const std::string& host, const TrustRoots& roots);

}  // namespace quorin::platform

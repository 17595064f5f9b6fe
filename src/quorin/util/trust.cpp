/*
 * Chooses the certificate bundle's path; an empty SSL_CERT_FILE counts as unset.
 */
#include "quorin/util/trust.h"

namespace quorin::util {

std::string TrustBundlePath(const Environ& environ) {
  std::string path = environ.GetOr("SSL_CERT_FILE");
  return path.empty() ? "/etc/ssl/certs/ca-certificates.crt" : path;
}

}  // namespace quorin::util

#ifndef ONEBOX_TLS_H_
#define ONEBOX_TLS_H_

#include <optional>
#include <string>

namespace onebox {

// The TLS identity of the gRPC API: a private certificate authority of this
// data folder and a server certificate it issued for 127.0.0.1 and localhost.
struct TlsMaterial {
  // Absolute path of the CA certificate, the file clients are told to trust.
  std::string ca_cert_path;
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Loads the CA and server certificate kept in `data_dir` (an absolute path),
// creating them on first start. The CA is kept across starts so that clients
// trust it once; it is replaced only when its files are missing, damaged or
// near expiry, and the server certificate also when it no longer matches the
// CA or the loopback names. Private keys are written owner-only (0600).
// Returns nothing and sets `error` on failure.
std::optional<TlsMaterial> LoadOrCreateTls(const std::string& data_dir,
                                           std::string* error);

}  // namespace onebox

#endif  // ONEBOX_TLS_H_

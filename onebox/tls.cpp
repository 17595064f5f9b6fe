/*
 * Yields a CA and a server certificate with its key as PEM, reusing the pairs in the data folder
 * while they pass their checks. LoadOrCreateTls settles the CA first, then the server: each pair
 * is read, judged, and if refused created and written. The order matters because the server
 * certificate is verified against the CA, so a new CA makes the old server certificate fail and be
 * reissued in the same run. OpenSSL's error queue is shared by these steps, so it is cleared after
 * expected failures to keep them out of later messages.
 */
#include "onebox/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "onebox/file_util.h"
#include "onebox/secure_random.h"

namespace onebox {
namespace {

constexpr char kCaCertFile[] = "ca.pem";
constexpr char kCaKeyFile[] = "ca-key.pem";
constexpr char kServerCertFile[] = "server.pem";
constexpr char kServerKeyFile[] = "server-key.pem";

// Lifetimes in days, counted from creation. With the renewal margin below, a start replaces the CA
// from day 3620 (3650 - 30) and the server certificate from day 795 (825 - 30).
constexpr long kCaDays = 3650;
constexpr long kServerDays = 825;
// Material this close to expiry is replaced at start, so a onebox left
// running for weeks does not cross the date.
constexpr long kRenewBeforeDays = 30;
constexpr int kRsaBits = 2048;

// The names clients dial; the server certificate must match both.
constexpr char kServerDnsName[] = "localhost";
constexpr char kServerIp[] = "127.0.0.1";

// One overload for each OpenSSL type, so a single deleter serves all the aliases below. unique_ptr
// does not call it for null.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter>;

// The most recent OpenSSL error, for messages.
std::string OpenSslError(const std::string& what) {
  // Takes the oldest queued error, usually the root cause when one failure queues several. The
  // rest are dropped so they cannot surface in a later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return what + ": " + text;
}

// Owns both halves, so it can be moved but not copied.
struct Identity {
  CertPtr cert;
  KeyPtr key;
};

// Missing, unparsable and mismatched files all give nothing, since the caller's answer is the same
// for each: create a new pair.
std::optional<Identity> ReadIdentity(const std::string& cert_path,
                                     const std::string& key_path) {
  std::optional<std::string> cert_pem = ReadFile(cert_path);
  std::optional<std::string> key_pem = ReadFile(key_path);
  if (!cert_pem.has_value() || !key_pem.has_value()) return std::nullopt;
  // A memory BIO reads the string's bytes in place, so cert_pem and key_pem must outlive the BIOs.
  BioPtr cert_bio(
      BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  BioPtr key_bio(
      BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (cert_bio == nullptr || key_bio == nullptr) return std::nullopt;
  Identity identity;
  identity.cert.reset(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  identity.key.reset(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  // The null tests come first because the key check needs both objects. That check compares the
  // certificate's public key with the private key, which catches a pair of which only one file was
  // replaced.
  if (identity.cert == nullptr || identity.key == nullptr ||
      X509_check_private_key(identity.cert.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return identity;
}

// X509_cmp_time gives -1 for a date at or before the limit, 1 for a later one and 0 on error, so
// an unreadable date also counts as expiring. A certificate with 29 days left is replaced, one
// with 31 is kept.
bool ExpiresSoon(const X509* cert) {
  time_t limit = std::time(nullptr) + kRenewBeforeDays * 24 * 60 * 60;
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

// X509_check_ca returns 0 for a certificate that is not a CA; its several non-zero values differ
// only in the grounds for accepting it.
bool CaUsable(const Identity& ca) {
  return X509_check_ca(ca.cert.get()) != 0 && !ExpiresSoon(ca.cert.get());
}

// The signature is checked with the CA's key and the issuer fields with its certificate, so a
// server certificate from a replaced CA is refused even if its names and dates are still good.
bool ServerUsable(const Identity& server, const Identity& ca) {
  X509* cert = server.cert.get();
  bool usable = X509_verify(cert, ca.key.get()) == 1 &&
                X509_check_issued(ca.cert.get(), cert) == X509_V_OK &&
                X509_check_host(cert, kServerDnsName, 0, 0, nullptr) == 1 &&
                X509_check_ip_asc(cert, kServerIp, 0) == 1 &&
                !ExpiresSoon(cert);
  // A refusal is a normal answer here but may leave errors queued, which the next OpenSslError
  // would report as its own.
  ERR_clear_error();
  return usable;
}

// The value is in OpenSSL's configuration syntax: "critical,CA:FALSE" marks the extension critical
// and sets CA to false. The context supplies the certificates for computed values: "hash" needs
// the subject's public key already set, and "keyid:always" needs a subject key identifier in the
// issuer. X509_add_ext stores a copy, so ext is still freed here.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A v3 certificate for `key` named `common_name`, valid from an hour ago (for
// clocks slightly behind) for `days`. Issuer fields are filled by the caller.
CertPtr NewCertificate(EVP_PKEY* key, const std::string& common_name,
                       long days) {
  // The serial has at most 63 random bits, so it is positive and fits in eight octets, and no
  // counter has to be kept on disk. The serial and date calls write into fields the certificate
  // owns, so their results are not freed.
  CertPtr cert(X509_new());
  BignumPtr serial(BN_new());
  if (cert == nullptr || serial == nullptr ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ==
          nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days),
                       0, nullptr) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // Points into the certificate, so entries added here change its subject directly and the name
  // must not be freed. A length of -1 means the text is null-terminated.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(
          name, "O", MBSTRING_ASC,
          reinterpret_cast<const unsigned char*>("velmora-onebox"), -1, -1,
          0) != 1 ||
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_ASC,
          reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
          0) != 1) {
    return nullptr;
  }
  return cert;
}

std::optional<Identity> CreateCa(std::string* error) {
  Identity ca;
  ca.key.reset(EVP_RSA_gen(kRsaBits));
  if (ca.key == nullptr) {
    *error = OpenSslError("cannot generate the CA key");
    return std::nullopt;
  }
  // A random suffix keeps the CAs of different data folders apart in a trust
  // store that indexes them by name.
  ca.cert = NewCertificate(ca.key.get(),
                           "velmora-onebox CA " + RandomLowerAlnum(8), kCaDays);
  // Self-signed: issuer and subject are the same name and the CA's own key signs. Signing must
  // stay last because the signature covers the extensions. The subject key identifier is what
  // server certificates later refer to.
  X509* cert = ca.cert.get();
  if (cert == nullptr ||
      X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1 ||
      !AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert, cert, NID_key_usage,
                    "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, ca.key.get(), EVP_sha256()) == 0) {
    *error = OpenSslError("cannot create the CA certificate");
    return std::nullopt;
  }
  return ca;
}

std::optional<Identity> CreateServer(const Identity& ca, std::string* error) {
  Identity server;
  server.key.reset(EVP_RSA_gen(kRsaBits));
  if (server.key == nullptr) {
    *error = OpenSslError("cannot generate the server key");
    return std::nullopt;
  }
  server.cert = NewCertificate(server.key.get(), kServerDnsName, kServerDays);
  X509* cert = server.cert.get();
  // Supplies the issuer name and the key identifier, both of which ServerUsable relies on through
  // X509_check_issued at the next start.
  X509* issuer = ca.cert.get();
  const std::string alt_names =
      std::string("DNS:") + kServerDnsName + ",IP:" + kServerIp;
  if (cert == nullptr ||
      X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1 ||
      !AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert, issuer, NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert, issuer, NID_subject_key_identifier, "hash") ||
      !AddExtension(cert, issuer, NID_authority_key_identifier,
                    "keyid:always") ||
      !AddExtension(cert, issuer, NID_subject_alt_name, alt_names.c_str()) ||
      X509_sign(cert, ca.key.get(), EVP_sha256()) == 0) {
    *error = OpenSslError("cannot create the server certificate");
    return std::nullopt;
  }
  return server;
}

// The data pointer refers to the BIO's own buffer, so the text is copied before the caller frees
// the BIO. Callers treat an empty result as failure.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return BioText(bio.get());
}

// No cipher is given, so the PEM has no passphrase and ReadIdentity can load it without a prompt.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return "";
  }
  return BioText(bio.get());
}

// Key first: a crash between the two writes leaves a certificate that does
// not match its key, which the next start detects and replaces.
std::string WriteIdentity(const Identity& identity,
                          const std::string& cert_path,
                          const std::string& key_path) {
  // Both halves are encoded before either file is touched, so an encoding failure leaves the
  // existing pair as it was.
  std::string cert_pem = CertPem(identity.cert.get());
  std::string key_pem = KeyPem(identity.key.get());
  if (cert_pem.empty() || key_pem.empty()) {
    return OpenSslError("cannot encode " + cert_path);
  }
  // An empty string means success; the certificate is written only once its key is in place.
  std::string error = WriteFileAtomic(key_path, key_pem, 0600);
  if (error.empty()) error = WriteFileAtomic(cert_path, cert_pem, 0644);
  return error;
}

}  // namespace

std::optional<TlsMaterial> LoadOrCreateTls(const std::string& data_dir,
                                           std::string* error) {
  const std::string ca_cert_path = data_dir + "/" + kCaCertFile;
  const std::string ca_key_path = data_dir + "/" + kCaKeyFile;
  const std::string server_cert_path = data_dir + "/" + kServerCertFile;
  const std::string server_key_path = data_dir + "/" + kServerKeyFile;

  std::optional<Identity> ca = ReadIdentity(ca_cert_path, ca_key_path);
  if (!ca.has_value() || !CaUsable(*ca)) {
    ca = CreateCa(error);
    if (!ca.has_value()) return std::nullopt;
    *error = WriteIdentity(*ca, ca_cert_path, ca_key_path);
    if (!error->empty()) return std::nullopt;
  }
  std::optional<Identity> server =
      ReadIdentity(server_cert_path, server_key_path);
  // Uses the CA settled above, whether loaded or just created.
  if (!server.has_value() || !ServerUsable(*server, *ca)) {
    server = CreateServer(*ca, error);
    if (!server.has_value()) return std::nullopt;
    *error = WriteIdentity(*server, server_cert_path, server_key_path);
    if (!error->empty()) return std::nullopt;
  }

  // Kept files may have been widened by hand; a key is never left readable
  // by others.
  chmod(ca_key_path.c_str(), 0600);
  chmod(server_key_path.c_str(), 0600);

  // Encoded from the objects in memory, so the result is the pair that was checked or created,
  // without reading the files again.
  TlsMaterial material;
  material.ca_cert_path = ca_cert_path;
  material.ca_cert_pem = CertPem(ca->cert.get());
  material.server_cert_pem = CertPem(server->cert.get());
  material.server_key_pem = KeyPem(server->key.get());
  if (material.ca_cert_pem.empty() || material.server_cert_pem.empty() ||
      material.server_key_pem.empty()) {
    *error = OpenSslError("cannot encode the TLS material");
    return std::nullopt;
  }
  return material;
}

}  // namespace onebox

/*
 * Makes RSA keys with OpenSSL and wraps them as an SSH key pair, a self-signed CA or a server
 * certificate signed by that CA. Each public function starts from NewRsaKey and returns text, PEM
 * or an SSH public line; only WriteCA touches the disk. Both certificate builders follow one
 * order: serial and validity, names, public key, extensions, signature. The extensions read fields
 * set before them and the signature covers them all, so the steps cannot be swapped freely.
 * OpenSSL objects sit in owning pointers, so an early error return frees them.
 */
#include "quorin/ci/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "quorin/ci/params.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state and each alias below can be built from a raw pointer alone.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Num = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// 87600 hours are 3650 days, or 315,360,000 seconds, which still fits a 32-bit long.
constexpr long kValiditySeconds = 87600L * 3600L;

// The pointer leads into the BIO's own buffer, so the text is copied out before the caller's Bio
// frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The SSH wire form of one mpint: big-endian, a leading zero byte when the
// top bit is set.
std::string MpInt(const BIGNUM* n) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  // An mpint is signed, so without the zero byte a number with its top bit set would read as
  // negative. The exponent 65537 stays at 01 00 01, while a 2048-bit modulus grows from 256 to 257
  // bytes. Zero has no bytes at all, hence the check for empty.
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) {
    bytes.insert(bytes.begin(), '\0');
  }
  return bytes;
}

// Puts a four-byte big-endian length before the data: "ssh-rsa" is preceded by 00 00 00 07.
std::string SshString(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + s;
}

Result<PKey> NewRsaKey() {
  PKey key(EVP_RSA_gen(2048));
  if (key == nullptr) return MakeError("cannot generate an RSA key");
  return key;
}

// The traditional writer gives the PKCS #1 "RSA PRIVATE KEY" form; the general one would write
// PKCS #8. No cipher is passed, so the PEM is unencrypted.
Result<std::string> Pkcs1Pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                           nullptr, nullptr) != 1) {
    return MakeError("cannot encode the private key");
  }
  return BioText(bio.get());
}

// Builds one extension from OpenSSL's configuration syntax. The context lets "hash" read the
// subject's public key and "keyid" the issuer's key identifier, so `cert` must have its public key
// before this is called for them.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // The certificate takes its own copy, so the extension is freed whether or not adding it worked;
  // -1 appends it at the end.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Error SetSerialAndValidity(X509* cert) {
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return MakeError("the secure random source failed");
  }
  serial_bytes[0] &= 0x7F;  // a positive serial
  Num serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert));
  // Both times are offsets in seconds from now, so validity starts at the moment of creation.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds);
  return nullptr;
}

void SetCommonName(X509* cert, const std::string& cn) {
  // The name still belongs to the certificate: it is edited in place and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
}

Result<std::string> CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return MakeError("cannot encode the certificate");
  }
  return BioText(bio.get());
}

}  // namespace

Result<SSHKeyPair> GenerateSSHKeyPair() {
  Result<PKey> key = NewRsaKey();
  if (!key.ok()) return key.error();
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1 ||
      EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    // Each successful read allocates a number. If the second read fails, the first is not yet held
    // by a Num and has to be freed by hand; BN_free ignores null.
    BN_free(n_raw);
    return MakeError("cannot read the RSA public key");
  }
  Num n(n_raw), e(e_raw);
  // The wire format wants the exponent before the modulus. With exponent 65537 the blob is 11 + 7
  // + 261 = 279 bytes, which gives 372 Base64 characters.
  const std::string blob = SshString("ssh-rsa") + SshString(MpInt(e.get())) +
                           SshString(MpInt(n.get()));
  Result<std::string> pem = Pkcs1Pem(key->get());
  if (!pem.ok()) return pem.error();
  return SSHKeyPair{"ssh-rsa " + util::Base64Encode(blob), pem.value()};
}

Result<CAFiles> CreateCA(const std::string& cn) {
  Result<PKey> key = NewRsaKey();
  if (!key.ok()) return key.error();
  Cert cert(X509_new());
  if (cert == nullptr) return MakeError("cannot create a certificate");
  Error err = SetSerialAndValidity(cert.get());
  if (err) return err;
  SetCommonName(cert.get(), cn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Issuer and subject are the same name, as a self-signed root needs, so the subject has to be
  // set first.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  if (!AddExt(cert.get(), cert.get(), NID_basic_constraints,
              "critical,CA:TRUE,pathlen:2") ||
      !AddExt(cert.get(), cert.get(), NID_key_usage,
              "critical,keyCertSign,cRLSign,digitalSignature") ||
      !AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExt(cert.get(), cert.get(), NID_subject_alt_name, "IP:127.0.0.1")) {
    return MakeError("cannot add the CA extensions");
  }
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
    return MakeError("cannot sign the CA certificate");
  }
  Result<std::string> cert_pem = CertPem(cert.get());
  if (!cert_pem.ok()) return cert_pem.error();
  Result<std::string> key_pem = Pkcs1Pem(key->get());
  if (!key_pem.ok()) return key_pem.error();
  return CAFiles{cert_pem.value(), key_pem.value()};
}

Result<CAFiles> IssueServerCert(const CAFiles& ca, const std::string& cn,
                                const std::vector<std::string>& ips) {
  // The memory BIO reads the string in place without copying it, so `ca` must stay alive while it
  // is parsed.
  Bio cert_bio(BIO_new_mem_buf(ca.cert_pem.data(),
                               static_cast<int>(ca.cert_pem.size())));
  Cert ca_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Bio key_bio(
      BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
  PKey ca_key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (ca_cert == nullptr || ca_key == nullptr) {
    return MakeError("cannot read the private CA's certificate and key");
  }
  // Signing with an unrelated key would still succeed and give a certificate that no client could
  // verify, so the pair is compared first.
  if (X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) {
    return MakeError("the private CA's key does not match its certificate");
  }
  Result<PKey> key = NewRsaKey();
  if (!key.ok()) return key.error();
  Cert cert(X509_new());
  if (cert == nullptr) return MakeError("cannot create a certificate");
  Error err = SetSerialAndValidity(cert.get());
  if (err) return err;
  SetCommonName(cert.get(), cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  X509_set_pubkey(cert.get(), key->get());
  std::string san;
  for (const std::string& ip : ips) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!AddExt(cert.get(), ca_cert.get(), NID_basic_constraints,
              "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca_cert.get(), NID_key_usage,
              "critical,digitalSignature,keyEncipherment") ||
      !AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage,
              "serverAuth,clientAuth") ||
      !AddExt(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier,
              "keyid") ||
      (!san.empty() &&
       !AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str()))) {
    return MakeError("cannot add the server certificate's extensions");
  }
  // The CA's key signs, while the certificate carries the new key's public half; the new private
  // key is what is returned.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return MakeError("cannot sign the server certificate");
  }
  Result<std::string> cert_pem = CertPem(cert.get());
  if (!cert_pem.ok()) return cert_pem.error();
  Result<std::string> key_pem = Pkcs1Pem(key->get());
  if (!key_pem.ok()) return key_pem.error();
  return CAFiles{cert_pem.value(), key_pem.value()};
}

Error WriteCA(const Environ& environ, const std::string& root) {
  Result<CAFiles> ca = CreateCA(CACN(environ));
  if (!ca.ok()) return ca.error();
  Error err = util::MakeDirs(root + kCertDir, 0755);
  if (err) return err;
  // The key is written first, readable by its owner alone; if that fails, the certificate is not
  // written.
  err = util::WriteFileAtomic(root + CAKeyFile(environ), ca->key_pem, 0600);
  if (err) return err;
  return util::WriteFileAtomic(root + CACertFile(environ), ca->cert_pem, 0644);
}

}  // namespace quorin::ci

/*
 * Checks which certificate chains VerifyServerChain accepts, using private certificate authorities
 * and temporary folders. The fixture prepares two authorities with a hashed folder for each, and
 * the cases combine those folders and the bundle files with different hosts. A chain issued inside
 * the test supplies the wildcard names, and the last test gets its roots from environment settings
 * through TrustRootsFrom.
 */
#include "quorin/platform/server_trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "onebox/tls.h"
#include "support/fake_seams.h"
#include "support/hashed_roots.h"

namespace quorin::platform {
namespace {

// A CA of its own and a leaf it issues for `alt_names` (OpenSSL's
// subjectAltName syntax): what a public CA's server certificate looks like,
// with names the onebox certificate does not carry.
class IssuedChain {
 public:
  // The order matters: names and extensions come first and the signature last, because the
  // signature covers them and a later change would break it. An early return or a failed step
  // leaves ok_ false, so a test must check ok() before it uses the PEM text.
  explicit IssuedChain(const std::string& alt_names) {
    ca_key_.reset(EVP_EC_gen("P-256"));
    leaf_key_.reset(EVP_EC_gen("P-256"));
    ca_.reset(NewCert(ca_key_.get(), "trust test CA"));
    leaf_.reset(NewCert(leaf_key_.get(), "leaf"));
    if (!ca_ || !leaf_) return;
    // The CA names itself as issuer, which makes it a root. The leaf names the same subject, and
    // that name is how the verifier finds the root in a hashed folder.
    X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
    X509_set_issuer_name(leaf_.get(), X509_get_subject_name(ca_.get()));
    // CA:TRUE and keyCertSign mark the first certificate as an issuer, and serverAuth fits the
    // "ssl_server" purpose that VerifyServerChain sets. The first step that fails stops the rest.
    ok_ = Extend(ca_.get(), ca_.get(), NID_basic_constraints,
                 "critical,CA:TRUE") &&
          Extend(ca_.get(), ca_.get(), NID_key_usage, "keyCertSign") &&
          X509_sign(ca_.get(), ca_key_.get(), EVP_sha256()) != 0 &&
          Extend(leaf_.get(), ca_.get(), NID_ext_key_usage, "serverAuth") &&
          Extend(leaf_.get(), ca_.get(), NID_subject_alt_name,
                 alt_names.c_str()) &&
          X509_sign(leaf_.get(), ca_key_.get(), EVP_sha256()) != 0;
  }
  bool ok() const { return ok_; }
  std::string CaPem() const { return Pem(ca_.get()); }
  std::string LeafPem() const { return Pem(leaf_.get()); }

 private:
  using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
  using Cert = std::unique_ptr<X509, void (*)(X509*)>;

  // Fills in the subject, key and validity; issuer, extensions and signature are left to the
  // constructor. The caller owns the result, which is null when allocation fails.
  static X509* NewCert(EVP_PKEY* key, const char* common_name) {
    X509* cert = X509_new();
    if (!cert || !key) return cert;
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // An hour either side of now keeps the certificate valid during the run, with no fixed dates
    // that would expire.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // The first -1 lets OpenSSL measure the string, the second appends the entry, and 0 starts a
    // new name component.
    X509_NAME_add_entry_by_txt(
        X509_get_subject_name(cert), "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
  }
  // X509_add_ext stores a copy, so the local extension is freed whether or not it was added;
  // freeing null does nothing.
  static bool Extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool added = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
  }
  static std::string Pem(X509* cert) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }

  // Each pointer carries its OpenSSL free function, so an early return from the constructor leaks
  // nothing.
  Key ca_key_{nullptr, EVP_PKEY_free}, leaf_key_{nullptr, EVP_PKEY_free};
  Cert ca_{nullptr, X509_free}, leaf_{nullptr, X509_free};
  bool ok_ = false;
};

// Two unrelated private CAs, each with a server certificate for 127.0.0.1
// and localhost, and folders and bundles that trust one, the other or none.
class ServerTrustTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can count on both
  // authorities and both folders.
  void SetUp() override {
    std::string error;
    auto ours = onebox::LoadOrCreateTls(ours_dir_.path(), &error);
    ASSERT_TRUE(ours) << error;
    auto theirs = onebox::LoadOrCreateTls(theirs_dir_.path(), &error);
    ASSERT_TRUE(theirs) << error;
    ours_ = *ours;
    theirs_ = *theirs;
    // The refusal cases prove something only if the two authorities really differ.
    ASSERT_NE(ours_.ca_cert_pem, theirs_.ca_cert_pem);
    trusting_ours_ = roots_.path() + "/ours";
    trusting_theirs_ = roots_.path() + "/theirs";
    ASSERT_EQ(mkdir(trusting_ours_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(trusting_theirs_.c_str(), 0700), 0);
    ASSERT_TRUE(testing::AddHashedRoot(trusting_ours_, ours_.ca_cert_pem));
    ASSERT_TRUE(testing::AddHashedRoot(trusting_theirs_, theirs_.ca_cert_pem));
  }

  // SetUp puts hashed roots only into subfolders of roots_, so roots_.path() itself trusts nothing
  // until a test adds a root there.
  testing::TempDir ours_dir_, theirs_dir_, roots_;
  onebox::TlsMaterial ours_, theirs_;
  std::string trusting_ours_, trusting_theirs_;
};

// The folder is tried first and the bundle only when the folder fails. With a folder that trusts
// theirs_ and a bundle that trusts ours_, the first check refuses the chain and the second accepts
// it.
TEST_F(ServerTrustTest, ChainMustReachATrustedRootAndNameTheHost) {
  const std::string empty_dir = roots_.path();  // only the two folders
  const std::string missing = roots_.path() + "/missing.pem";
  struct Case {
    const char* what;
    std::string chain;
    std::string host;
    TrustRoots roots;
    bool trusted;
  };
  const Case cases[] = {
      {"root found in the folder, by address",
       ours_.server_cert_pem,
       "127.0.0.1",
       {trusting_ours_, missing},
       true},
      {"root found in the folder, by name",
       ours_.server_cert_pem,
       "localhost",
       {trusting_ours_, ""},
       true},
      {"root in the bundle only",
       ours_.server_cert_pem,
       "127.0.0.1",
       {empty_dir, ours_.ca_cert_path},
       true},
      {"folder trusts another CA, bundle this one",
       ours_.server_cert_pem,
       "127.0.0.1",
       {trusting_theirs_, ours_.ca_cert_path},
       true},
      {"only another CA trusted",
       ours_.server_cert_pem,
       "127.0.0.1",
       {trusting_theirs_, theirs_.ca_cert_path},
       false},
      {"nothing trusted",
       ours_.server_cert_pem,
       "127.0.0.1",
       {empty_dir, missing},
       false},
      {"certificate for other names",
       ours_.server_cert_pem,
       "example.com",
       {trusting_ours_, ours_.ca_cert_path},
       false},
      {"certificate for another address",
       ours_.server_cert_pem,
       "127.0.0.2",
       {trusting_ours_, ours_.ca_cert_path},
       false},
      {"no certificate sent",
       "",
       "127.0.0.1",
       {trusting_ours_, ours_.ca_cert_path},
       false},
      {"garbage sent",
       "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "127.0.0.1",
       {trusting_ours_, ours_.ca_cert_path},
       false},
  };
  for (const auto& c : cases) {
    Error err = VerifyServerChain(c.chain, c.host, c.roots);
    // A null error means the chain was accepted.
    EXPECT_EQ(err == nullptr, c.trusted) << c.what << ": " << ErrorText(err);
    if (err) {
      // Both refusal texts, for an empty chain and for an untrusted one, must tell the user which
      // host was meant.
      EXPECT_NE(ErrorText(err).find(c.host), std::string::npos) << c.what;
    }
  }
}

// The star in "*.api.example.test" covers exactly one label: "eu" fits, "a.eu" is two labels and
// the bare domain has none. Case is ignored. "f*" covers only part of a label, which the
// verifier's host flags rule out, so "foo" is refused.
TEST_F(ServerTrustTest, WildcardsStandForOneWholeLeftmostLabel) {
  IssuedChain chain("DNS:*.api.example.test,DNS:f*.partial.example.test");
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(testing::AddHashedRoot(roots_.path(), chain.CaPem()));
  // With no bundle, the folder that just received the CA decides alone.
  const TrustRoots roots{roots_.path(), ""};
  const struct {
    const char* host;
    bool trusted;
  } cases[] = {
      {"eu.api.example.test", true},
      {"EU.Api.Example.Test", true},
      {"api.example.test", false},
      {"a.eu.api.example.test", false},
      {"foo.partial.example.test", false},
      {"eu.api.example.test.evil.test", false},
  };
  for (const auto& c : cases) {
    Error err = VerifyServerChain(chain.LeafPem(), c.host, roots);
    EXPECT_EQ(err == nullptr, c.trusted) << c.host << ": " << ErrorText(err);
  }
}

// TrustRootsFrom fills hashed_dir only while SSL_CERT_FILE is empty.
TEST_F(ServerTrustTest, CertFileSettingNamesTheOnlyRoots) {
  testing::MapEnviron environ;
  environ.values["SSL_CERT_DIR"] = trusting_ours_;
  EXPECT_EQ(VerifyServerChain(ours_.server_cert_pem, "127.0.0.1",
                              TrustRootsFrom(environ)),
            nullptr);

  // SSL_CERT_DIR still points at the folder that trusts ours_, but it is now ignored. The bundle
  // alone decides, so ours_ is refused and theirs_ accepted.
  environ.values["SSL_CERT_FILE"] = theirs_.ca_cert_path;
  EXPECT_NE(VerifyServerChain(ours_.server_cert_pem, "127.0.0.1",
                              TrustRootsFrom(environ)),
            nullptr);
  EXPECT_EQ(VerifyServerChain(theirs_.server_cert_pem, "127.0.0.1",
                              TrustRootsFrom(environ)),
            nullptr);
}

}  // namespace
}  // namespace quorin::platform

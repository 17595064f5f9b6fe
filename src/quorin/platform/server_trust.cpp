#include "quorin/platform/server_trust.h"

#include <arpa/inet.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "quorin/util/trust.h"

namespace quorin::platform {
namespace {

struct ChainDeleter {
  void operator()(STACK_OF(X509) * chain) const {
    sk_X509_pop_free(chain, X509_free);
  }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
using Chain = std::unique_ptr<STACK_OF(X509), ChainDeleter>;
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;
using Context = std::unique_ptr<X509_STORE_CTX, ContextDeleter>;

Chain ParseChain(const std::string& pem) {
  Chain chain(sk_X509_new_null());
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!chain || !bio) return chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!sk_X509_push(chain.get(), cert)) X509_free(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return chain;
}

// Only what the folder or the file holds; neither is read when it is empty.
// Roots below another root (an intermediate put among the roots) end a chain
// too, as the RPC library's own root store allowed.
Store StoreOf(const std::string& dir, const std::string& file) {
  Store store(X509_STORE_new());
  if (!store) return store;
  X509_STORE_set_flags(store.get(),
                       X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  if (!dir.empty()) X509_STORE_load_path(store.get(), dir.c_str());
  if (!file.empty()) X509_STORE_load_file(store.get(), file.c_str());
  ERR_clear_error();  // a missing folder or file just trusts nothing
  return store;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// X509_V_OK, or why the chain is refused.
int Verify(X509_STORE* store, STACK_OF(X509) * chain, const std::string& host) {
  Context ctx(X509_STORE_CTX_new());
  if (!ctx ||
      !X509_STORE_CTX_init(ctx.get(), store, sk_X509_value(chain, 0), chain) ||
      !X509_STORE_CTX_set_default(ctx.get(), "ssl_server")) {
    return X509_V_ERR_OUT_OF_MEM;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A wildcard stands for a whole leftmost label only, as browsers have it.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named =
      IsIpLiteral(host)
          ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (!named) return X509_V_ERR_HOSTNAME_MISMATCH;
  int verified = X509_verify_cert(ctx.get());
  int result = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (verified == 1) return X509_V_OK;
  return result == X509_V_OK ? X509_V_ERR_UNSPECIFIED : result;
}

// The first certificate block of a PEM file, unparsed; "" when there is none.
// Read line by line: the system bundle is some 200 KB.
std::string FirstCertificate(const std::string& path) {
  std::ifstream in(path);
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) inside = true;
    if (!inside) continue;
    block += line + "\n";
    if (line.rfind("-----END CERTIFICATE-----", 0) == 0) return block;
  }
  return "";
}

class ServerChainVerifier
    : public grpc::experimental::ExternalCertificateVerifier {
 public:
  ServerChainVerifier(std::string host, TrustRoots roots)
      : host_(std::move(host)), roots_(std::move(roots)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    grpc::string_ref chain = request->peer_cert_full_chain();
    Error err = VerifyServerChain(std::string(chain.data(), chain.size()),
                                  host_, roots_);
    *sync_status =
        err ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "TLS: " + err->Text())
            : grpc::Status::OK;
    return true;  // decided before returning
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {
  }

 private:
  const std::string host_;
  const TrustRoots roots_;
};

}  // namespace

TrustRoots TrustRootsFrom(const Environ& environ) {
  TrustRoots roots;
  roots.bundle_file = util::TrustBundlePath(environ);
  if (environ.GetOr("SSL_CERT_FILE").empty()) {
    roots.hashed_dir = environ.GetOr("SSL_CERT_DIR");
    if (roots.hashed_dir.empty()) roots.hashed_dir = "/etc/ssl/certs";
  }
  return roots;
}

Error VerifyServerChain(const std::string& chain_pem, const std::string& host,
                        const TrustRoots& roots) {
  Chain chain = ParseChain(chain_pem);
  if (!chain || sk_X509_num(chain.get()) == 0) {
    return MakeError("the server " + host + " sent no certificate");
  }
  int result = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if (!roots.hashed_dir.empty()) {
    Store store = StoreOf(roots.hashed_dir, "");
    result =
        store ? Verify(store.get(), chain.get(), host) : X509_V_ERR_OUT_OF_MEM;
  }
  if (result != X509_V_OK && !roots.bundle_file.empty()) {
    Store store = StoreOf("", roots.bundle_file);
    result =
        store ? Verify(store.get(), chain.get(), host) : X509_V_ERR_OUT_OF_MEM;
  }
  if (result == X509_V_OK) return nullptr;
  return MakeError("the certificate of " + host +
                   " is not trusted: " + X509_verify_cert_error_string(result));
}

std::shared_ptr<grpc::ChannelCredentials> VerifyingTlsCredentials(
    const std::string& host, const TrustRoots& roots) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  // The library's own check would parse every root; ServerChainVerifier
  // makes that decision instead, after the handshake and before any call is
  // sent. The handshake still sets up with some root, and parses the whole
  // default set when given none, so it gets a single one, which decides
  // nothing.
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<
          ServerChainVerifier>(host, roots));
  std::string any_root = FirstCertificate(roots.bundle_file);
  if (!any_root.empty()) {
    options.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
            any_root));
    options.watch_root_certs();
  }
  return grpc::experimental::TlsCredentials(options);
}

}  // namespace quorin::platform

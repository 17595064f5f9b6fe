#include "quorin/ci/acme_jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quorin/util/strings.h"
#include "quorin/util/utf8.h"

namespace quorin::ci::acme {
namespace {

using json = nlohmann::json;

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BigNumBytes(EVP_PKEY* key, const char* param) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &n) != 1) return "";
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(n);
  return bytes;
}

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

std::string Base64Url(const std::string& bytes) {
  std::string text = util::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<RsaKey> RsaKey::Generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return MakeError("cannot generate an RSA key");
  return RsaKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Result<RsaKey> RsaKey::FromPkcs1Pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
    return MakeError("Unknown private key type.");
  }
  const bool pkcs1 = std::string(name) == "RSA PRIVATE KEY";
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!pkcs1) {
    OPENSSL_free(data);
    return MakeError("Unknown private key type.");
  }
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size);
  OPENSSL_free(data);
  if (key == nullptr) return MakeError("cannot parse the RSA private key");
  return RsaKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::string RsaKey::Pkcs1Pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr,
                                           nullptr, 0, nullptr, nullptr) != 1) {
    return "";
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

json RsaKey::Jwk() const {
  return json{{"e", Base64Url(BigNumBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E))},
              {"kty", "RSA"},
              {"n", Base64Url(BigNumBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N))}};
}

std::string RsaKey::Thumbprint() const {
  // nlohmann::json keeps members sorted and dump() adds no whitespace:
  // exactly the canonical form RFC 7638 asks for.
  return Base64Url(Sha256(Jwk().dump()));
}

Result<std::string> RsaKey::Sign(const std::string& data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  size_t size = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                         key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return MakeError("cannot sign the ACME request");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(),
                     reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return MakeError("cannot sign the ACME request");
  }
  signature.resize(size);
  return signature;
}

Result<std::string> SignedBody(const RsaKey& key, const std::string& url,
                               const std::string& nonce, const std::string& kid,
                               const std::optional<json>& payload) {
  // Each goes into the signed header as JSON text: a server's address or
  // nonce that is no UTF-8 text cannot be signed.
  for (const auto& [what, text] :
       {std::pair<const char*, const std::string*>{"address", &url},
        {"nonce", &nonce},
        {"account address", &kid}}) {
    if (!util::ValidUtf8(*text)) {
      return MakeError(std::string("the ACME server gave an ") + what +
                       " that is not UTF-8 text: \"" +
                       util::EscapeForTerminal(text->substr(0, 80)) + "\"");
    }
  }
  json header{{"alg", "RS256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    header["jwk"] = key.Jwk();
  } else {
    header["kid"] = kid;
  }
  const std::string protected64 = Base64Url(header.dump());
  const std::string payload64 = payload ? Base64Url(payload->dump()) : "";
  Result<std::string> signature = key.Sign(protected64 + "." + payload64);
  if (!signature.ok()) return signature.error();
  return json{{"protected", protected64},
              {"payload", payload64},
              {"signature", Base64Url(signature.value())}}
      .dump();
}

std::string KeyAuthorization(const std::string& token, const RsaKey& key) {
  return token + "." + key.Thumbprint();
}

Result<std::string> CsrDer(const RsaKey& key, const std::string& domain) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(),
                                                          X509_REQ_free);
  if (!req) return MakeError("cannot create a certificate request");
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_nconf_nid(
      nullptr, nullptr, NID_subject_alt_name, ("DNS:" + domain).c_str());
  if (san == nullptr) {
    sk_X509_EXTENSION_free(exts);
    return MakeError("\"" + domain + "\" cannot be a certificate's name");
  }
  sk_X509_EXTENSION_push(exts, san);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) == 0) {
    return MakeError("cannot sign the certificate request");
  }
  const int size = i2d_X509_REQ(req.get(), nullptr);
  if (size <= 0) return MakeError("cannot encode the certificate request");
  std::string der(static_cast<size_t>(size), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

}  // namespace quorin::ci::acme

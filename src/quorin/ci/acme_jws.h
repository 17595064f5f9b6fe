#pragma once

// The pure part of the ACME (RFC 8555) client: the account key and its JWK
// thumbprint, the signed request bodies (JWS in flattened JSON form), the
// HTTP-01 key authorisation and the certificate signing request. Nothing
// here touches the network or the disk.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quorin/util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quorin::ci::acme {

// RFC 4648 §5 without padding.
std::string Base64Url(const std::string& bytes);

// An RSA private key: the ACME account's, or a certificate's.
class RsaKey {
 public:
  static Result<RsaKey> Generate(int bits = 2048);
  // PEM "RSA PRIVATE KEY" (PKCS #1) only; anything else is
  // "Unknown private key type.".
  static Result<RsaKey> FromPkcs1Pem(const std::string& pem);

  std::string Pkcs1Pem() const;
  // {"e":…, "kty":"RSA", "n":…}
  nlohmann::json Jwk() const;
  // RFC 7638: base64url SHA-256 of the JWK's members in lexical order.
  std::string Thumbprint() const;
  // RS256 signature of `data`.
  Result<std::string> Sign(const std::string& data) const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A signed ACME request body. `kid` is the account URL; when empty the
// public key goes in as "jwk" (newAccount). No payload means POST-as-GET
// (the empty payload text).
Result<std::string> SignedBody(const RsaKey& key, const std::string& url,
                               const std::string& nonce, const std::string& kid,
                               const std::optional<nlohmann::json>& payload);

// What the HTTP-01 resource at /.well-known/acme-challenge/<token> holds.
std::string KeyAuthorization(const std::string& token, const RsaKey& key);

// A request for a certificate naming `domain` as its common name and only
// subject alternative name; DER.
Result<std::string> CsrDer(const RsaKey& key, const std::string& domain);

}  // namespace quorin::ci::acme

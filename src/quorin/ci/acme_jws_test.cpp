#include "quorin/ci/acme_jws.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "quorin/util/strings.h"

namespace quorin::ci::acme {
namespace {

using json = nlohmann::json;

std::string FromBase64Url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  std::optional<std::string> bytes = util::Base64Decode(text);
  return bytes ? *bytes : "<bad base64>";
}

bool Verifies(const RsaKey& key, const std::string& data,
              const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) ==
          1 &&
      EVP_DigestVerify(
          ctx, reinterpret_cast<const unsigned char*>(signature.data()),
          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
          data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(AcmeJws, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  EXPECT_EQ(Base64Url(""), "");
  EXPECT_EQ(Base64Url("f"), "Zg");
  EXPECT_EQ(Base64Url("fo"), "Zm8");
  EXPECT_EQ(Base64Url("foo"), "Zm9v");
  EXPECT_EQ(Base64Url(std::string("\xfb\xff\xbf", 3)), "-_-_");
}

// Newaccount carries the key, every later request the account URL; a
// POST-as-GET has the empty payload; the signature covers both parts.
TEST(AcmeJws, SignedBodiesNameTheKeyOrTheAccountAndVerify) {
  Result<RsaKey> key = RsaKey::Generate(2048);
  ASSERT_TRUE(key.ok());
  struct Case {
    std::string kid;
    std::optional<json> payload;
  };
  for (const Case& c :
       {Case{"", json{{"termsOfServiceAgreed", true}}},
        Case{"https://acme.test/acct/1", json{{"identifiers", json::array()}}},
        Case{"https://acme.test/acct/1", std::nullopt}}) {
    Result<std::string> body = SignedBody(key.value(), "https://acme.test/new",
                                          "n0nce", c.kid, c.payload);
    ASSERT_TRUE(body.ok());
    const json jws = json::parse(body.value());
    const json header = json::parse(FromBase64Url(jws["protected"]));
    EXPECT_EQ(header["alg"], "RS256");
    EXPECT_EQ(header["nonce"], "n0nce");
    EXPECT_EQ(header["url"], "https://acme.test/new");
    if (c.kid.empty()) {
      EXPECT_EQ(header["jwk"], key->Jwk());
      EXPECT_FALSE(header.contains("kid"));
    } else {
      EXPECT_EQ(header["kid"], c.kid);
      EXPECT_FALSE(header.contains("jwk"));
    }
    if (c.payload) {
      EXPECT_EQ(json::parse(FromBase64Url(jws["payload"])), *c.payload);
    } else {
      EXPECT_EQ(jws["payload"], "");
    }
    const std::string signed_text = jws["protected"].get<std::string>() + "." +
                                    jws["payload"].get<std::string>();
    EXPECT_TRUE(
        Verifies(key.value(), signed_text, FromBase64Url(jws["signature"])));
    EXPECT_FALSE(Verifies(key.value(), signed_text + "x",
                          FromBase64Url(jws["signature"])));
  }
}

TEST(AcmeJws, ThumbprintIsOverTheCanonicalJwk) {
  Result<RsaKey> key = RsaKey::Generate(2048);
  ASSERT_TRUE(key.ok());
  const json jwk = key->Jwk();
  EXPECT_EQ(jwk["kty"], "RSA");
  EXPECT_EQ(jwk["e"], "AQAB");
  EXPECT_EQ(FromBase64Url(jwk["n"]).size(), 256u);
  const std::string canonical = "{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"" +
                                jwk["n"].get<std::string>() + "\"}";
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest, &size, EVP_sha256(),
             nullptr);
  EXPECT_EQ(key->Thumbprint(),
            Base64Url(std::string(reinterpret_cast<char*>(digest), size)));
  EXPECT_EQ(KeyAuthorization("tok-1", key.value()),
            "tok-1." + key->Thumbprint());
}

TEST(AcmeJws, KeyPemRoundTripAndRefusals) {
  Result<RsaKey> key = RsaKey::Generate(2048);
  ASSERT_TRUE(key.ok());
  const std::string pem = key->Pkcs1Pem();
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  Result<RsaKey> back = RsaKey::FromPkcs1Pem(pem);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Thumbprint(), key->Thumbprint());
  for (const std::string& bad :
       {std::string(""), std::string("garbage"),
        std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE "
                    "KEY-----\n")}) {
    Result<RsaKey> refused = RsaKey::FromPkcs1Pem(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(ErrorText(refused.error()), "Unknown private key type.");
  }
}

}  // namespace
}  // namespace quorin::ci::acme

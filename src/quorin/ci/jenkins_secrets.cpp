#include "quorin/ci/jenkins_secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "quorin/ci/templates.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

// Jenkins reads these files as its own user; nobody else may.
constexpr mode_t kSecretFileMode = 0600;

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    return MakeError("the secure random source failed");
  }
  return bytes;
}

std::string LowerHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

std::string toAes128Key(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

Result<std::string> encrypt(const std::string& plaintext,
                            const std::string& key) {
  if (key.size() != 16) return MakeError("an AES-128 key has 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + 16, '\0');
  int written = 0;
  int last = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ecb(),
                          reinterpret_cast<const unsigned char*>(key.data()),
                          nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(
          ctx.get(), dst, &written,
          reinterpret_cast<const unsigned char*>(plaintext.data()),
          static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &last) != 1) {
    return MakeError("AES-128-ECB encryption failed");
  }
  out.resize(static_cast<size_t>(written + last));
  return out;
}

Result<std::string> decrypt(const std::string& ciphertext,
                            const std::string& key) {
  if (key.size() != 16) return MakeError("an AES-128 key has 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(ciphertext.size() + 16, '\0');
  int written = 0;
  int last = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (ctx == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_ecb(),
                          reinterpret_cast<const unsigned char*>(key.data()),
                          nullptr, nullptr) != 1 ||
      EVP_DecryptUpdate(
          ctx.get(), dst, &written,
          reinterpret_cast<const unsigned char*>(ciphertext.data()),
          static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &last) != 1) {
    return MakeError("AES-128-ECB decryption failed");
  }
  out.resize(static_cast<size_t>(written + last));
  return out;
}

Result<JenkinsCredentials> NewCredentials(const InitParams& p) {
  Result<std::string> bytes = RandomBytes(128);
  if (!bytes.ok()) return bytes.error();
  const std::string master_key = LowerHex(bytes.value());
  Result<std::string> payload = RandomBytes(256);
  if (!payload.ok()) return payload.error();
  Result<std::string> sealed =
      encrypt(payload.value() + kMagic, toAes128Key(master_key));
  if (!sealed.ok()) return sealed.error();
  return CredentialsUnder(p, master_key, sealed.value());
}

Result<JenkinsCredentials> CredentialsUnder(
    const InitParams& p, const std::string& master_key,
    const std::string& hudson_util_secret) {
  JenkinsCredentials out;
  out.master_key = master_key;
  out.hudson_util_secret = hudson_util_secret;
  Result<std::string> payload =
      decrypt(hudson_util_secret, toAes128Key(master_key));
  const size_t magic = std::string(kMagic).size();
  if (!payload.ok() || payload->size() < 16 + magic ||
      payload->compare(payload->size() - magic, magic, kMagic) != 0) {
    return MakeError("hudson.util.Secret is not sealed by this master.key");
  }
  const std::string key = payload->substr(0, 16);
  Result<std::string> token = encrypt(p.JenkinsToken + kMagic, key);
  if (!token.ok()) return token.error();
  nlohmann::json context = TemplateContext(p);
  context["jenkins_token"] = util::Base64Encode(token.value());
  Result<std::string> xml = Render(context, kCredentialsTemplate);
  if (!xml.ok()) return xml.error();
  out.credentials_xml = xml.value();
  return out;
}

Error writeCredentials(const std::string& home, const InitParams& p) {
  Result<JenkinsCredentials> files = NewCredentials(p);
  if (!files.ok()) return files.error();
  for (const auto& [name, data] :
       {std::pair<const char*, const std::string*>{"/secrets/master.key",
                                                   &files->master_key},
        {"/secrets/hudson.util.Secret", &files->hudson_util_secret},
        {"/credentials.xml", &files->credentials_xml}}) {
    Error err = util::WriteFileAtomic(home + name, *data, kSecretFileMode);
    if (err) return err;
  }
  return nullptr;
}

}  // namespace quorin::ci

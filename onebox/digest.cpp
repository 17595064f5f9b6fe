/*
 * Hashes a byte string with a single OpenSSL call and spells the raw digest as hex; the public
 * functions differ only in the algorithm they hand to the shared helper.
 */
#include "onebox/digest.h"

#include <openssl/evp.h>

namespace onebox {
namespace {

std::string HexDigest(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) !=
      1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0x4f becomes '4', then 'f'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

std::string Sha1Hex(std::string_view bytes) {
  return HexDigest(bytes, EVP_sha1());
}

std::string Sha256Hex(std::string_view bytes) {
  return HexDigest(bytes, EVP_sha256());
}

}  // namespace onebox

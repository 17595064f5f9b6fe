/*
 * Converts bytes to and from Base64 and to hex digests. Both Base64 directions hold three bytes as
 * 24 bits in one integer and cut or fill it six bits at a time, with a separate step for an
 * incomplete last group. The functions keep no state between calls.
 */
#include "onebox/encoding.h"

#include <openssl/evp.h>

#include <cstdint>

namespace onebox {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The offsets 26, 52, 62 and 63 mirror the order of kAlphabet, so the two must change together.
// '=' gives -1 as well, which makes the decoder refuse padding inside the data.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts, a byte from 0x80 up could be negative and its sign bits would
    // overwrite the rest of the group.
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                     static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(kAlphabet[group >> 6 & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left. "M" (77) gives the sextets 19 and 16, hence "TQ==".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Strips at most two '='; a third stays in the data and fails there. Empty text passes through
  // and decodes to an empty string, not to nullopt.
  while (padding < 2 && padding < text.size() &&
         text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  const size_t data_length = text.size() - padding;
  for (size_t i = 0; i < data_length; ++i) {
    int sextet = SextetOf(text[i]);
    if (sextet < 0) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(sextet);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(group >> 16 & 0xff));
      out.push_back(static_cast<char>(group >> 8 & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
    }
  }
  // The last quantum: 2 sextets give one byte, 3 give two.
  if (padding == 2) {
    out.push_back(static_cast<char>(group >> 4 & 0xff));
  } else if (padding == 1) {
    // "TWE=" has the sextets 19, 22 and 4, so group is 79236: shifted by 10 it gives 77 ('M'), by
    // 2 and masked 97 ('a').
    out.push_back(static_cast<char>(group >> 10 & 0xff));
    out.push_back(static_cast<char>(group >> 2 & 0xff));
  }
  return out;
}

std::string Sha1Hex(std::string_view bytes) {
  return HexDigest(bytes, EVP_sha1());
}

std::string Sha256Hex(std::string_view bytes) {
  return HexDigest(bytes, EVP_sha256());
}

}  // namespace onebox

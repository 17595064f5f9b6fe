/*
 * Reads OpenPGP public key files and decides whether the keys in them are the pinned ones.
 * ReadOpenPgpKeys first turns armoured text into binary packets, then walks them one by one,
 * taking a fingerprint from each primary key and refusing packet types that do not belong.
 * ParsePinnedFingerprints brings the setting into the same upper-case hex form, so CheckPinnedKeys
 * can compare plain strings. Lengths come from the input, so each is checked against the bytes
 * left before it is used.
 */
#include "quorin/ci/openpgp_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

constexpr const char* kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr const char* kEnd = "-----END PGP PUBLIC KEY BLOCK-----";

// OpenPGP packet type numbers. The secret key types are listed so that they can be refused with an
// error of their own.
enum Tag : int {
  kSignature = 2,
  kSecretKey = 5,
  kPublicKey = 6,
  kSecretSubkey = 7,
  kTrust = 12,
  kUserId = 13,
  kPublicSubkey = 14,
  kUserAttribute = 17,
};

std::uint32_t Crc24(const std::string& data) {
  std::uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= static_cast<std::uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // A bit shifted into position 24 is cancelled by the top bit of the polynomial, so the
      // register is back to 24 bits after each step.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// The binary packets of every armoured public key block in `text`.
Result<std::string> Dearmor(const std::string& text) {
  std::vector<std::string> lines = util::Split(text, '\n');
  std::string out;
  size_t i = 0;
  int blocks = 0;
  // Trimming also removes the carriage return of CRLF files, so marker lines compare equal and the
  // base64 stays intact.
  auto line = [&](size_t at) { return util::TrimSpace(lines[at]); };
  while (i < lines.size()) {
    if (line(i) != kBegin) {
      ++i;
      continue;
    }
    ++blocks;
    ++i;
    // Armour headers ("Comment: …") end at the first blank line.
    size_t headers = i;
    while (headers < lines.size() && !line(headers).empty() &&
           line(headers).find(':') != std::string::npos) {
      ++headers;
    }
    if (headers < lines.size() && line(headers).empty()) i = headers + 1;
    std::string base64, checksum;
    bool ended = false;
    for (; i < lines.size(); ++i) {
      const std::string l = line(i);
      if (l == kEnd) {
        ended = true;
        ++i;
        break;
      }
      // A line that starts with '=' carries the CRC, not data. It is optional: a block without one
      // is accepted unchecked.
      if (!l.empty() && l[0] == '=') {
        checksum = l.substr(1);
      } else {
        base64 += l;
      }
    }
    if (!ended) return MakeError("the armoured key block has no end line");
    std::optional<std::string> bytes = util::Base64Decode(base64);
    if (!bytes) return MakeError("the armoured key block is not valid base64");
    if (!checksum.empty()) {
      std::optional<std::string> sum = util::Base64Decode(checksum);
      const std::uint32_t crc = Crc24(*bytes);
      // The checksum is three big-endian bytes, at most 0xFFFFFF, so the comparison as int cannot
      // overflow.
      if (!sum || sum->size() != 3 ||
          (static_cast<unsigned char>((*sum)[0]) << 16 |
           static_cast<unsigned char>((*sum)[1]) << 8 |
           static_cast<unsigned char>((*sum)[2])) != static_cast<int>(crc)) {
        return MakeError("the armoured key block's checksum does not match");
      }
    }
    // Blocks are joined in file order, and the packet loop reads them as one sequence.
    out += *bytes;
  }
  if (blocks == 0) return MakeError("no public key block");
  return out;
}

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// A fingerprint is the digest of a short prefix, the body's length and the body, where the key
// version in the first byte picks the prefix and the hash. The result has 40 hex digits for
// version 4 and 64 for versions 5 and 6.
Result<std::string> Fingerprint(const std::string& body) {
  if (body.empty()) return MakeError("an empty public key packet");
  const int version = static_cast<unsigned char>(body[0]);
  std::string framed;
  const EVP_MD* md = nullptr;
  if (version == 4) {
    // The version 4 prefix has only two bytes for the length; a body of 269 bytes is framed as 99
    // 01 0D.
    if (body.size() > 0xFFFF) return MakeError("a public key packet too long");
    framed = {'\x99', static_cast<char>(body.size() >> 8),
              static_cast<char>(body.size() & 0xFF)};
    md = EVP_sha1();
  } else if (version == 5 || version == 6) {
    framed = {static_cast<char>(version == 5 ? 0x9A : 0x9B),
              static_cast<char>(body.size() >> 24),
              static_cast<char>((body.size() >> 16) & 0xFF),
              static_cast<char>((body.size() >> 8) & 0xFF),
              static_cast<char>(body.size() & 0xFF)};
    md = EVP_sha256();
  } else {
    return MakeError("a version " + std::to_string(version) +
                     " public key, which is not accepted");
  }
  framed += body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(framed.data(), framed.size(), digest, &size, md, nullptr);
  return Hex(digest, size);
}

}  // namespace

Result<OpenPgpKeyring> ReadOpenPgpKeys(const std::string& data) {
  std::string binary;
  // Armour may follow lines of prose; binary keys begin with a packet.
  const bool armoured = !data.empty() &&
                        (static_cast<unsigned char>(data[0]) & 0x80) == 0 &&
                        data.find(kBegin) != std::string::npos;
  if (armoured) {
    Result<std::string> bytes = Dearmor(data);
    if (!bytes.ok()) return bytes.error();
    binary = bytes.value();
  } else {
    binary = data;
  }
  OpenPgpKeyring keys;
  keys.binary = binary;
  size_t at = 0;
  auto cut_short = [] { return MakeError("an OpenPGP packet is cut short"); };
  while (at < binary.size()) {
    const auto byte = [&](size_t i) {
      return static_cast<unsigned char>(binary[i]);
    };
    const unsigned char head = byte(at++);
    // Every packet header has its top bit set, so a web page or other plain text stops here at its
    // first byte.
    if ((head & 0x80) == 0) return MakeError("not an OpenPGP key file");
    int tag = 0;
    size_t length = 0;
    if (head & 0x40) {  // the new packet format
      tag = head & 0x3F;
      if (at >= binary.size()) return cut_short();
      const unsigned char o1 = byte(at++);
      if (o1 < 192) {
        length = o1;
      } else if (o1 < 224) {
        if (at >= binary.size()) return cut_short();
        // Two octets cover lengths 192 to 8383: 193 followed by 13 gives 256 + 13 + 192 = 461.
        length = ((o1 - 192u) << 8) + byte(at++) + 192u;
      } else if (o1 == 255) {
        if (at + 4 > binary.size()) return cut_short();
        length = size_t{byte(at)} << 24 | size_t{byte(at + 1)} << 16 |
                 size_t{byte(at + 2)} << 8 | byte(at + 3);
        at += 4;
      } else {
        // First octets 224 to 254 announce a body split into chunks, which this reader does not
        // join.
        return MakeError("a key packet with partial body lengths");
      }
    } else {  // the old format
      // The old format packs type and length size into one byte: 0x99 is type 6 with kind 1, so
      // two length octets follow.
      tag = (head >> 2) & 0x0F;
      const int kind = head & 3;
      if (kind == 3) return MakeError("a key packet of indeterminate length");
      const size_t octets = size_t{1} << kind;
      if (at + octets > binary.size()) return cut_short();
      for (size_t i = 0; i < octets; ++i) length = length << 8 | byte(at + i);
      at += octets;
    }
    // `at` never exceeds the size here, so the subtraction cannot wrap, whereas adding a huge
    // length to `at` might.
    if (length > binary.size() - at) return cut_short();
    const std::string body = binary.substr(at, length);
    at += length;
    switch (tag) {
      case kPublicKey: {
        Result<std::string> fingerprint = Fingerprint(body);
        if (!fingerprint.ok()) return fingerprint.error();
        keys.fingerprints.push_back(fingerprint.value());
        break;
      }
      case kSecretKey:
      case kSecretSubkey:
        return MakeError("the key file holds a secret key");
      case kSignature:
      case kTrust:
      case kUserId:
      case kPublicSubkey:
      case kUserAttribute:
        // These packets belong to the primary key before them, so one must have been seen. Subkeys
        // pass through to the keyring but add no fingerprint.
        if (keys.fingerprints.empty()) {
          return MakeError("the key file does not begin with a public key");
        }
        break;
      default:
        return MakeError("an OpenPGP packet of type " + std::to_string(tag) +
                         " in a key file");
    }
  }
  // Empty input never enters the loop and ends here.
  if (keys.fingerprints.empty()) return MakeError("the key file holds no key");
  return keys;
}

std::vector<std::string> ParsePinnedFingerprints(const std::string& setting) {
  std::vector<std::string> out;
  for (const std::string& entry : util::Split(setting, ',')) {
    std::string hex;
    for (char c : entry) {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    // The entry is already upper-cased, so one comparison covers both 0x and 0X.
    if (hex.rfind("0X", 0) == 0) hex.erase(0, 2);
    // Blank entries vanish, so an empty setting gives an empty list, which CheckPinnedKeys
    // refuses.
    if (!hex.empty()) out.push_back(hex);
  }
  return out;
}

Error CheckPinnedKeys(const OpenPgpKeyring& keys,
                      const std::vector<std::string>& pinned,
                      const std::string& source) {
  // Each key found must be pinned, since apt would trust the whole keyring. Pins without a
  // matching key are allowed, so a future key can be pinned ahead of time.
  bool all_pinned = !pinned.empty();
  for (const std::string& f : keys.fingerprints) {
    if (std::find(pinned.begin(), pinned.end(), f) == pinned.end()) {
      all_pinned = false;
    }
  }
  if (all_pinned) return nullptr;
  return MakeError("the signing key from " + source + " has fingerprint " +
                   util::Join(keys.fingerprints, ", ") + ", expected " +
                   (pinned.empty()
                        ? std::string("a pinned fingerprint (none is set)")
                        : util::Join(pinned, ", ")) +
                   "; apt was not told to trust it");
}

}  // namespace quorin::ci

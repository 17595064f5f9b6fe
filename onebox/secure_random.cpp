#include "onebox/secure_random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace onebox {

std::string RandomLowerAlnum(size_t length) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet size are dropped,
  // so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(length);
  unsigned char buffer[64];
  while (out.size() < length) {
    if (RAND_bytes(buffer, sizeof(buffer)) != 1) {
      std::fputs("velmora-onebox: the random source failed\n", stderr);
      std::abort();
    }
    for (unsigned char byte : buffer) {
      if (byte >= kLimit) continue;
      out.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace onebox

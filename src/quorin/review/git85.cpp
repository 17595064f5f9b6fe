/*
 * Turns bytes into the lines of a git binary patch: Encode cuts the input into lines and four-byte
 * groups, and LengthChar gives each line's first character.
 */
#include "quorin/review/git85.h"

#include <cstdint>

namespace quorin::review::git85 {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    "!#$%&()*+-;<=>?@^_`{|}~";

// Needs n from 1 to 52; Encode makes no line for empty input, so 0 does not occur.
char LengthChar(std::size_t n) {
  return n <= 26 ? static_cast<char>('A' + n - 1)
                 : static_cast<char>('a' + n - 27);
}

}  // namespace

std::string Encode(std::string_view src) {
  std::string out;
  std::size_t groups = (src.size() + 3) / 4;
  std::size_t lines = (src.size() + kLineBytes - 1) / kLineBytes;
  // The exact size: 53 bytes make 14 groups and 2 lines, so 14 * 5 + 2 * 2 = 74 characters.
  out.reserve(groups * 5 + lines * 2);
  for (std::size_t at = 0; at < src.size(); at += kLineBytes) {
    std::string_view line = src.substr(at, kLineBytes);
    out.push_back(LengthChar(line.size()));
    for (std::size_t g = 0; g < line.size(); g += 4) {
      uint32_t value = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        uint8_t byte = g + k < line.size() ? line[g + k] : 0;
        value = (value << 8) | byte;
      }
      char digits[5];
      // Remainders give the lowest digit first, so the digits are filled from the back.
      for (int d = 4; d >= 0; --d) {
        digits[d] = kAlphabet[value % 85];
        value /= 85;
      }
      out.append(digits, 5);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace quorin::review::git85

// Base-85 lines of git's binary patches and the zlib literals built on them.
// Properties: every line carries at most 52 bytes and says how many; the
// lines decode (with a decoder written here from git's format, not the
// program's encoder) to the input, and a literal inflates back to it.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quorin/review/binary_literal.h"
#include "quorin/review/git85.h"

namespace {

constexpr char kAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    "!#$%&()*+-;<=>?@^_`{|}~";

int DigitValue(char c) {
  for (int i = 0; i < 85; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

// The bytes of git's base-85 lines; aborts on a malformed line.
std::string Decode85(const std::string& lines) {
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    FUZZ_CHECK(end != std::string::npos, "line without newline");
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    FUZZ_CHECK(!line.empty(), "empty line");
    const char tag = line[0];
    size_t count = 0;
    if (tag >= 'A' && tag <= 'Z')
      count = tag - 'A' + 1;
    else if (tag >= 'a' && tag <= 'z')
      count = tag - 'a' + 27;
    FUZZ_CHECK(count >= 1 && count <= 52, line);
    const size_t groups = (count + 3) / 4;
    FUZZ_CHECK(line.size() == 1 + groups * 5, line);
    std::string bytes;
    for (size_t g = 0; g < groups; ++g) {
      uint64_t value = 0;
      for (size_t d = 0; d < 5; ++d) {
        int digit = DigitValue(line[1 + g * 5 + d]);
        FUZZ_CHECK(digit >= 0, line);
        value = value * 85 + static_cast<uint64_t>(digit);
      }
      FUZZ_CHECK(value <= 0xffffffffu, line);
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xff));
      }
    }
    out.append(bytes, 0, count);
  }
  return out;
}

std::string Inflate(const std::string& compressed, size_t size) {
  std::string out(size, '\0');
  uLongf len = size;
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(compressed.data()),
                      compressed.size());
  FUZZ_CHECK(rc == Z_OK, "inflate failed: " + std::to_string(rc));
  out.resize(len);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = quorin::fuzz::AsText(data, size);

  FUZZ_CHECK(Decode85(quorin::review::git85::Encode(input)) == input,
             "git85 round trip");

  const std::string literal = quorin::review::emitBinaryDiffBody(input);
  FUZZ_CHECK(Inflate(Decode85(literal), input.size()) == input,
             "literal round trip");
  return 0;
}

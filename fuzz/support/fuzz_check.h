#pragma once

// What a fuzz target uses to state a property: a broken one prints what was
// expected and aborts, which libFuzzer reports with the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition, what)                                          \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "%s:%d: property broken: %s\n  (%s)\n", __FILE__, \
                   __LINE__, #condition,                                     \
                   ::quorin::fuzz::Escaped(std::string(what)).c_str());      \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace quorin::fuzz {

// `text` with bytes outside printable ASCII (but newline) as \xNN.
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

inline std::string AsText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// `text` cut at the first `count - 1` occurrences of `sep`: always `count`
// parts, the last taking the rest. Lets one input carry several fields.
inline std::vector<std::string> Fields(std::string_view text, char sep,
                                       size_t count) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < count) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.emplace_back(text);
  while (parts.size() < count) parts.emplace_back();
  return parts;
}

}  // namespace quorin::fuzz

/*
 * String helpers: trimming, case, splitting and joining, Base64 and form escaping. The form
 * escaper rests on two tables built at compile time: one marks the bytes kept as they are, the
 * other is derived from it and holds each byte's escape and length. FormEscapedSize adds up those
 * lengths, AppendFormEscaped uses the sum to grow its target once, and FormEscapeInto does the
 * writing, also for callers with a fixed buffer.
 */
#include "quorin/util/strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorin::util {

std::string TrimSpace(std::string_view s) {
  // Taking the byte as unsigned char matters: std::isspace is undefined for negative values other
  // than EOF, which a plain char above 127 can become.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of `s`, so a shorter `s` simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around.
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is a part even when empty: "a:" gives "a" and "".
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. "M" (77) gives the indexes
    // 19 and 16, hence "TQ==".
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; an "=" anywhere else reaches
    // value(), which rejects it.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned n = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded places count as zero to keep the shifts aligned; the bytes they would yield are
      // left out below.
      int v = j >= 4 - static_cast<size_t>(pad) ? 0 : value(text[i + j]);
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<unsigned>(v);
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

namespace {

// Which bytes a form keeps as they are: ASCII letters and digits whatever
// the locale says, and "-_.~".
struct Unreserved {
  bool keep[256] = {};
  constexpr Unreserved() {
    for (int c = '0'; c <= '9'; ++c) keep[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
    keep[static_cast<unsigned char>('-')] = true;
    keep[static_cast<unsigned char>('_')] = true;
    keep[static_cast<unsigned char>('.')] = true;
    keep[static_cast<unsigned char>('~')] = true;
  }
};

constexpr Unreserved kUnreserved;

// Each byte's escape, padded to three bytes, and its length: copying three
// bytes and stepping by the length has no branch to mispredict on text that
// mixes letters and punctuation every few bytes, as JSON does.
struct Escapes {
  char text[256][3] = {};
  unsigned char size[256] = {};
  constexpr Escapes() {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int c = 0; c < 256; ++c) {
      // Reads the finished kUnreserved table, which therefore has to be defined before kEscapes.
      if (kUnreserved.keep[c]) {
        text[c][0] = static_cast<char>(c);
        size[c] = 1;
      } else if (c == ' ') {
        text[c][0] = '+';
        size[c] = 1;
      } else {
        // "/" is 0x2F, so it becomes "%2F".
        text[c][0] = '%';
        text[c][1] = kHex[c >> 4];
        text[c][2] = kHex[c & 15];
        size[c] = 3;
      }
    }
  }
};

constexpr Escapes kEscapes;

}  // namespace

size_t FormEscapeInto(std::string_view s, char* out, size_t capacity,
                      size_t* taken) {
  char* to = out;
  size_t at = 0;
  // Three bytes are written for every input byte while there is room for
  // them; the last few are placed with care.
  for (; at < s.size() && capacity - static_cast<size_t>(to - out) >= 3; ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    // Copies three bytes even for a one-byte escape; the surplus is overwritten by the next one or
    // lies past the returned length. The loop condition keeps the copy inside the buffer.
    std::memcpy(to, kEscapes.text[c], 3);
    to += kEscapes.size[c];
  }
  for (; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    const size_t size = kEscapes.size[c];
    // An escape is never split: with two bytes left, "/" stops the loop and `taken` points at it,
    // so a caller can go on from there with a new buffer.
    if (capacity - static_cast<size_t>(to - out) < size) break;
    std::memcpy(to, kEscapes.text[c], size);
    to += size;
  }
  *taken = at;
  return static_cast<size_t>(to - out);
}

void AppendFormEscaped(std::string& out, std::string_view s) {
  // Sized once, then written through a pointer: a diff's body is megabytes,
  // and growing a string byte by byte costs more than the escaping.
  const size_t size = FormEscapedSize(s);
  const size_t start = out.size();
  // May move the string's storage, so `s` must not be a view into `out`.
  out.resize(start + size);
  size_t taken = 0;
  // The room is exactly the escaped size, so all of `s` fits and `taken` needs no check.
  FormEscapeInto(s, out.data() + start, size, &taken);
}

size_t FormEscapedSize(std::string_view s) {
  size_t size = 0;
  // The loop variable is unsigned char so that bytes above 127 index the table correctly.
  for (unsigned char c : s) size += kEscapes.size[c];
  return size;
}

std::string FormEscape(std::string_view s) {
  std::string out;
  AppendFormEscaped(out, s);
  return out;
}

}  // namespace quorin::util

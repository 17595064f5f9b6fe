/*
 * Walks JSON text with one cursor, pos_, checking syntax and handing out views of the raw text
 * instead of building a tree. Value runs over a whole value of any depth, while Take, Key and Next
 * let a caller step through an object or array itself. The views point into the text given to the
 * constructor, which must outlive them. Strings stay raw until DecodeJsonString turns them into
 * bytes. After String, Number, Key or Value fails, the cursor may stand inside a token, so the
 * scan cannot go on.
 */
#include "onebox/conduit/json_scan.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace onebox::conduit {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
int32_t Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value.
  int32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Bytes inside a string that stand for themselves and need no check.
bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Where the bytes from `at` stop being plain, or near there: eight bytes
// are looked at together (a corpus is megabytes, in runs of tens of plain
// bytes between escapes).
size_t PlainRunEnd(std::string_view text, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // Whether any byte of `v` is zero (exact when no byte has its high bit).
  auto any_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  while (at + 8 <= text.size()) {
    uint64_t v;
    std::memcpy(&v, text.data() + at, 8);
    // With no high bit set, taking 0x20 from each byte sets one only if some byte was below 0x20:
    // 0x0A gives 0xEA, while 'a' (0x61) gives 0x41. The XORs turn a quote or backslash into a zero
    // byte for any_zero.
    if ((v & kHigh) != 0 || ((v - 0x20 * kOnes) & kHigh) != 0 ||
        any_zero(v ^ ('"' * kOnes)) || any_zero(v ^ ('\\' * kOnes))) {
      break;
    }
    at += 8;
  }
  // This may be the start of a block with a special byte in it, or of a tail shorter than eight
  // bytes; String steps through those one byte at a time.
  return at;
}

// The length of the UTF-8 sequence starting at `at` (lead byte >= 0x80), or
// 0 when it is not one: the ranges of RFC 3629, so no overlong forms, no
// encoded surrogates and nothing above U+10FFFF.
size_t Utf8Length(std::string_view text, size_t at) {
  // Past the end this reads as 0, which lies in no continuation range, so a sequence cut short by
  // the end of the text is refused.
  auto byte = [&](size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto in = [](unsigned b, unsigned low, unsigned high) {
    return b >= low && b <= high;
  };
  const unsigned lead = byte(0);
  if (in(lead, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (in(lead, 0xE0, 0xEF)) {
    // E0 A0 80 is U+0800, the first code that needs three bytes, and ED 9F BF is U+D7FF, the last
    // before the surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) &&
                   in(byte(3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Puts the lead byte first, then six bits in each further byte: U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

JsonScanner::JsonScanner(std::string_view text) : text_(text) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

void JsonScanner::SkipBlanks() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
}

bool JsonScanner::AtEnd() {
  SkipBlanks();
  return pos_ == text_.size();
}

// At the end this gives '\0', which begins no JSON value, so Value fails there without a check of
// its own.
char JsonScanner::Peek() {
  SkipBlanks();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonScanner::Take(char c) {
  SkipBlanks();
  if (pos_ == text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

// raw is set only on success and spans both quotes, with the escapes still undecoded.
bool JsonScanner::String(std::string_view* raw) {
  SkipBlanks();
  const size_t start = pos_;
  if (pos_ == text_.size() || text_[pos_] != '"') return false;
  ++pos_;
  const size_t size = text_.size();
  while (pos_ < size) {
    pos_ = PlainRunEnd(text_, pos_);
    if (pos_ == size) break;
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (IsPlain(c)) {
      ++pos_;
    } else if (c == '"') {
      ++pos_;
      *raw = text_.substr(start, pos_ - start);
      return true;
    } else if (c == '\\') {
      if (pos_ + 1 >= size) return false;
      const char escaped = text_[pos_ + 1];
      if (escaped != 'u') {
        switch (escaped) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            pos_ += 2;
            continue;
          default:
            return false;
        }
      }
      const int32_t code = Hex4(text_, pos_ + 2);
      if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
      pos_ += 6;
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate stands only before a low one.
        if (text_.substr(pos_, 2) != "\\u") return false;
        const int32_t low = Hex4(text_, pos_ + 2);
        // Hex4's -1 for bad digits is below 0xDC00 and so fails here as well.
        if (low < 0xDC00 || low > 0xDFFF) return false;
        pos_ += 6;
      }
    } else if (c < 0x20) {
      return false;
    } else {
      const size_t length = Utf8Length(text_, pos_);
      if (length == 0) return false;
      pos_ += length;
    }
  }
  return false;
}

// Skips no blanks, so the cursor must already be on the first character; Value sees to that
// through Peek.
bool JsonScanner::Number() {
  const size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ == text_.size() || !IsDigit(text_[pos_])) return false;
  // No digit may follow a leading 0: for 012 the scan stops after the 0, and the leftover 12 fails
  // against whatever the caller expects next.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  auto digits = [this]() {
    const size_t from = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    if (!digits()) return false;
  }
  // A number that is not a 64-bit integer is read as a double, and the
  // parser refuses one too large for it. The onebox keeps the "C" locale,
  // whose decimal point JSON's is.
  const std::string_view token = text_.substr(start, pos_ - start);
  // Up to 18 characters without point or exponent stay below 10^18, well within 64 bits, so the
  // conversion is skipped. 1e400 is short too, but its e sends it to strtod, which gives infinity.
  if (token.size() <= 18 && token.find_first_of(".eE") == token.npos) {
    return true;
  }
  const std::string number(token);
  return std::isfinite(std::strtod(number.c_str(), nullptr));
}

bool JsonScanner::Literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonScanner::Key(std::string* name) {
  std::string_view raw;
  if (!String(&raw) || !Take(':')) return false;
  *name = DecodeJsonString(raw);
  return true;
}

// A comma before the closer, as in [1,], passes here and fails when the next item is read.
bool JsonScanner::Next(char close, bool* more) {
  if (Take(',')) {
    *more = true;
    return true;
  }
  *more = false;
  return Take(close);
}

// Iterative, so that nesting depth costs memory rather than stack.
bool JsonScanner::Value(std::string_view* raw) {
  SkipBlanks();
  const size_t start = pos_;
  // The closing brackets still owed, innermost last. For [1,{"a":2}] it grows to ] and then ]},
  // and after the 2 shrinks until it is empty, which ends the value.
  std::vector<char> closers;
  std::string_view ignored;
  while (true) {
    // A value starts here.
    const char c = Peek();
    bool scalar = true;
    if (c == '{' || c == '[') {
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      // An empty {} or [] closes at once and then counts as a finished value, like a scalar.
      if (!Take(close)) {
        closers.push_back(close);
        if (close == '}' && (!String(&ignored) || !Take(':'))) return false;
        scalar = false;
      }
    } else if (c == '"') {
      if (!String(&ignored)) return false;
    } else if (c == '-' || IsDigit(c)) {
      if (!Number()) return false;
    } else if (!Literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) {
      return false;
    }
    if (!scalar) continue;
    // The value is done: close what ends here, up to the next item.
    while (!closers.empty()) {
      bool more = false;
      if (!Next(closers.back(), &more)) return false;
      if (more) {
        if (closers.back() == '}' && (!String(&ignored) || !Take(':'))) {
          return false;
        }
        break;
      }
      closers.pop_back();
    }
    if (closers.empty()) {
      *raw = text_.substr(start, pos_ - start);
      return true;
    }
  }
}

// Takes a raw string that String accepted, quotes included, and does not check it again. Each
// escape is longer than what it stands for, so reserving raw.size() is enough.
std::string DecodeJsonString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    const char escaped = raw[++i];
    switch (escaped) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t code = static_cast<uint32_t>(Hex4(raw, i + 1));
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          const uint32_t low = static_cast<uint32_t>(Hex4(raw, i + 3));
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, code);
        break;
      }
      default:
        out.push_back(escaped);  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace onebox::conduit

#include "onebox/conduit/form.h"

namespace onebox::conduit {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves: anything but "&", "=", "+" and "%".
struct Literal {
  bool plain[256] = {};
  constexpr Literal() {
    for (int c = 0; c < 256; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('&')] = false;
    plain[static_cast<unsigned char>('=')] = false;
    plain[static_cast<unsigned char>('+')] = false;
    plain[static_cast<unsigned char>('%')] = false;
  }
};
constexpr Literal kLiteral;

}  // namespace

FormFields ParseForm(std::string_view text) {
  FormDecoder decoder;
  decoder.Feed(text);
  return decoder.Finish();
}

void FormDecoder::EndField() {
  if (!escape_.empty()) {
    // A "%" without two hex digits before the field ended stays as written.
    std::string kept;
    kept.swap(escape_);
    for (char c : kept) Plain(c);
  }
  in_field_ = in_value_ = false;
}

std::string& FormDecoder::Target() {
  if (!in_field_) {
    fields_.emplace_back();
    in_field_ = true;
  }
  return in_value_ ? fields_.back().second : fields_.back().first;
}

void FormDecoder::Plain(char c) {
  std::string& target = Target();
  if (c == '=' && !in_value_) {
    in_value_ = true;
  } else {
    target += c == '+' ? ' ' : c;
  }
}

void FormDecoder::Feed(std::string_view piece) {
  size_t at = 0;
  while (at < piece.size()) {
    const char c = piece[at];
    if (!escape_.empty()) {
      if (HexValue(c) < 0) {
        // Not an escape: its "%" (and digit) are text, and `c` is read anew.
        std::string kept;
        kept.swap(escape_);
        for (char k : kept) Plain(k);
        continue;
      }
      if (escape_.size() == 1) {
        escape_ += c;
      } else {
        const char byte =
            static_cast<char>(HexValue(escape_[1]) * 16 + HexValue(c));
        escape_.clear();
        Target() += byte;
      }
      ++at;
      continue;
    }
    if (c == '&') {
      EndField();
      ++at;
    } else if (c == '%' && at + 2 < piece.size() &&
               HexValue(piece[at + 1]) >= 0 && HexValue(piece[at + 2]) >= 0) {
      Target() += static_cast<char>(HexValue(piece[at + 1]) * 16 +
                                    HexValue(piece[at + 2]));
      at += 3;
    } else if (c == '%') {
      escape_ = "%";  // its digits are in the next piece, or it is text
      ++at;
    } else if (kLiteral.plain[static_cast<unsigned char>(c)]) {
      // A run of bytes that stand for themselves goes in at once.
      size_t end = at + 1;
      while (end < piece.size() &&
             kLiteral.plain[static_cast<unsigned char>(piece[end])]) {
        ++end;
      }
      Target().append(piece.data() + at, end - at);
      at = end;
    } else {
      Plain(c);
      ++at;
    }
  }
}

FormFields FormDecoder::Finish() {
  EndField();
  return std::move(fields_);
}

}  // namespace onebox::conduit

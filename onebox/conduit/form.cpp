#include "onebox/conduit/form.h"

namespace onebox::conduit {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FormFields ParseForm(std::string_view text) {
  FormDecoder decoder;
  decoder.Feed(text);
  return decoder.Finish();
}

void FormDecoder::EndField() {
  // A "%" without two hex digits before the field ended stays as written.
  KeepEscapeAsText();
  in_field_ = in_value_ = false;
}

std::string& FormDecoder::Target() {
  if (!in_field_) {
    fields_.emplace_back();
    in_field_ = true;
  }
  return in_value_ ? fields_.back().second : fields_.back().first;
}

void FormDecoder::KeepEscapeAsText() {
  if (escape_.empty()) return;
  Target() += escape_;
  escape_.clear();
}

void FormDecoder::Feed(std::string_view piece) {
  size_t at = 0;
  // An escape cut by the end of the last piece: its digits come first.
  while (!escape_.empty() && at < piece.size()) {
    if (HexValue(piece[at]) < 0) {
      // Not an escape: its "%" (and digit) are text, and the byte is read
      // below.
      KeepEscapeAsText();
      break;
    }
    escape_ += piece[at++];
    if (escape_.size() == 3) {
      Target() +=
          static_cast<char>(HexValue(escape_[1]) * 16 + HexValue(escape_[2]));
      escape_.clear();
    }
  }
  while (at < piece.size()) {
    const char c = piece[at];
    if (c == '&') {
      EndField();
      ++at;
    } else if (c == '=' && !in_value_) {
      Target();
      in_value_ = true;
      ++at;
    } else {
      at = DecodeRun(piece, at);
    }
  }
}

size_t FormDecoder::DecodeRun(std::string_view piece, size_t at) {
  size_t stop = in_value_ ? piece.find('&', at) : piece.find_first_of("&=", at);
  if (stop == std::string_view::npos) stop = piece.size();
  std::string& to = Target();
  const size_t start = to.size();
  // Sized for the run and written through a pointer: decoding never
  // lengthens text, and a diff's body has an escape every few bytes.
  to.resize(start + (stop - at));
  char* out = to.data() + start;
  while (at < stop) {
    const char c = piece[at];
    if (c == '+') {
      *out++ = ' ';
      ++at;
    } else if (c != '%') {
      *out++ = c;
      ++at;
    } else if (at + 2 < stop) {
      const int high = HexValue(piece[at + 1]), low = HexValue(piece[at + 2]);
      if (high >= 0 && low >= 0) {
        *out++ = static_cast<char>(high * 16 + low);
        at += 3;
      } else {
        *out++ = '%';  // a malformed escape stays as written
        ++at;
      }
    } else if (stop < piece.size() ||
               (at + 1 < stop && HexValue(piece[at + 1]) < 0)) {
      *out++ = '%';  // cut short by a separator, or not hex
      ++at;
    } else {
      // Cut by the end of the piece: the next one decides.
      escape_.assign(piece.substr(at));
      at = stop;
    }
  }
  to.resize(static_cast<size_t>(out - to.data()));
  return at;
}

FormFields FormDecoder::Finish() {
  EndField();
  return std::move(fields_);
}

}  // namespace onebox::conduit

#include "onebox/conduit/form.h"

namespace onebox::conduit {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Written through a pointer into storage sized for the whole text (decoding
// never lengthens it): a diff's form body is megabytes long and, as clients
// escape JSON's punctuation, has an escape every few bytes.
std::string Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  char* to = out.data();
  const char* from = text.data();
  const char* const end = from + text.size();
  while (from < end) {
    const char c = *from;
    if (c == '+') {
      *to++ = ' ';
      ++from;
    } else if (c == '%' && end - from > 2 && HexValue(from[1]) >= 0 &&
               HexValue(from[2]) >= 0) {
      *to++ = static_cast<char>(HexValue(from[1]) * 16 + HexValue(from[2]));
      from += 3;
    } else {
      *to++ = c;
      ++from;
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

}  // namespace

FormFields ParseForm(std::string_view text) {
  FormFields fields;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(Decode(pair), "");
      } else {
        fields.emplace_back(Decode(pair.substr(0, eq)),
                            Decode(pair.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace onebox::conduit

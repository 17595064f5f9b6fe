#pragma once

// Text from outside (a typed answer, a server's header) checked before it
// is used or shown.

#include <string>
#include <string_view>

namespace quorin::util {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool ValidUtf8(std::string_view s);

// `s` safe to show on a terminal: printable ASCII as it is, backslash and
// every other byte (control sequences, bytes of other encodings) as \xNN.
std::string EscapeForTerminal(std::string_view s);

}  // namespace quorin::util

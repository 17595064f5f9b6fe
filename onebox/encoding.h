#ifndef ONEBOX_ENCODING_H_
#define ONEBOX_ENCODING_H_

#include <optional>
#include <string>
#include <string_view>

namespace onebox {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

// The bytes of standard padded Base64, or nothing when `text` is not exactly
// that (wrong length, a character outside the alphabet, misplaced padding).
// Files and credentials are read from it, so damaged input must fail
// instead of becoming something else.
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal digests; "" if OpenSSL fails.
std::string Sha1Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

}  // namespace onebox

#endif  // ONEBOX_ENCODING_H_

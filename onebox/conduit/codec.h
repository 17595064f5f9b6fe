#ifndef ONEBOX_CONDUIT_CODEC_H_
#define ONEBOX_CONDUIT_CODEC_H_

#include <optional>
#include <string>
#include <string_view>

namespace onebox::conduit {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

// The bytes of standard padded Base64, or nothing when `text` is not exactly
// that (wrong length, a character outside the alphabet, misplaced padding).
// Files are stored from it, so a damaged upload must fail instead of
// storing something else.
std::optional<std::string> Base64Decode(std::string_view text);

// A new object identifier in Phabricator's form: "PHID-", the four-letter
// `kind` ("FILE", "DIFF", ...), "-" and 20 random lower-case alphanumerics.
std::string NewPhid(std::string_view kind);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_CODEC_H_

#pragma once

// Content sniffing for the media type of an uploaded binary: the "rules for
// identifying an unknown MIME type" of the WHATWG MIME Sniffing standard,
// with the scriptable (HTML, XML) signatures included, as web servers apply
// them to content they serve.

#include <string>
#include <string_view>

namespace quorin::review {

// The most bytes the rules look at.
inline constexpr size_t kSniffLength = 512;

// The media type of `content`, judged from at most its first 512 bytes:
// a signature's type, else "text/plain; charset=utf-8" when no binary data
// byte occurs, else "application/octet-stream".
std::string getFileMileType(std::string_view content);

}  // namespace quorin::review

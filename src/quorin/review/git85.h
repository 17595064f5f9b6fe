#pragma once

// The base-85 line format of git's binary patches ("GIT binary patch").

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::review::git85 {

// Bytes carried by one full line.
inline constexpr std::size_t kLineBytes = 52;

// Encodes `src` as git's binary-patch lines: at most 52 bytes per line, a
// length character ('A'..'Z' for 1..26, 'a'..'z' for 27..52), five digits
// per big-endian 4-byte group (the last zero-padded), and a newline.
std::string Encode(std::string_view src);

}  // namespace quorin::review::git85

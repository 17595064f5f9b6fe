#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorin {

// One argument of a printer. Strings and other values print differently:
// Print puts a blank only between two adjacent non-strings.
struct Piece {
  Piece(const char* s) : text(s), is_string(true) {}               // NOLINT
  Piece(const std::string& s) : text(s), is_string(true) {}        // NOLINT
  Piece(std::string_view s) : text(s), is_string(true) {}          // NOLINT
  Piece(bool b) : text(b ? "true" : "false"), is_string(false) {}  // NOLINT
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> &&
                                                    !std::is_same_v<T, bool>>>
  Piece(T v) : text(std::to_string(v)), is_string(false) {}  // NOLINT

  std::string text;
  bool is_string;
};

using Pieces = std::vector<Piece>;

// As a plain print: a blank only between two adjacent non-strings.
std::string SprintPieces(const Pieces& pieces);
// Joined by single blanks, with a newline.
std::string SprintlnPieces(const Pieces& pieces);

}  // namespace quorin

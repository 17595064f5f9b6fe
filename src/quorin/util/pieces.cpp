/*
 * Joins printer arguments into one string, with or without a closing newline.
 */
#include "quorin/util/pieces.h"

namespace quorin {

std::string SprintPieces(const Pieces& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // For "a", 1, 2, "b" this gives "a1 2b".
    if (i > 0 && !pieces[i - 1].is_string && !pieces[i].is_string) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

std::string SprintlnPieces(const Pieces& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i].text;
  }
  out += '\n';
  return out;
}

}  // namespace quorin

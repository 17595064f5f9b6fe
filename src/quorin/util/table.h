#pragma once

// A plain-text table: border lines of "+" and "-", cells between "|" with
// one blank of padding on each side, the header upper-cased and centred.

#include <cstddef>
#include <string>
#include <vector>

namespace quorin::util {

struct TableStyle {
  // Cells longer than this are wrapped at word boundaries; a single word
  // longer than it keeps its own line.
  std::size_t wrap_width = 30;
  // Centre every cell; otherwise text is left-aligned and numbers
  // right-aligned.
  bool centre_all = false;
  // Draw a border line between data rows too.
  bool row_lines = false;
};

// The whole table, each line ending in a newline. Rows shorter than the
// header are padded with empty cells. Without rows: header and borders only.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableStyle& style = {});

// True for "12", "-3", "1,234", "0.5": what the table right-aligns.
bool LooksNumeric(const std::string& cell);

}  // namespace quorin::util

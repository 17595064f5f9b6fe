#include "quorin/util/table.h"

#include <algorithm>
#include <cctype>

#include "quorin/util/strings.h"

namespace quorin::util {
namespace {

enum class Align { kLeft, kRight, kCentre };

// Width on the terminal, counting each UTF-8 sequence as one column.
std::size_t DisplayWidth(const std::string& s) {
  std::size_t width = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(c));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Greedy fill: as many words per line as fit in `width`.
std::vector<std::string> WrapLine(const std::string& line, std::size_t width) {
  if (DisplayWidth(line) <= width) return {line};
  std::vector<std::string> lines;
  std::string current;
  for (const std::string& word : Words(line)) {
    if (current.empty()) {
      current = word;
    } else if (DisplayWidth(current) + 1 + DisplayWidth(word) <= width) {
      current += " " + word;
    } else {
      lines.push_back(std::move(current));
      current = word;
    }
  }
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

std::vector<std::string> CellLines(const std::string& cell, std::size_t width) {
  std::vector<std::string> lines;
  for (const std::string& part : Split(cell, '\n')) {
    for (std::string& wrapped : WrapLine(part, width)) {
      lines.push_back(std::move(wrapped));
    }
  }
  return lines;
}

std::string Pad(const std::string& text, std::size_t width, Align align) {
  std::size_t gap = width - std::min(width, DisplayWidth(text));
  switch (align) {
    case Align::kLeft:
      return text + std::string(gap, ' ');
    case Align::kRight:
      return std::string(gap, ' ') + text;
    case Align::kCentre:
      break;
  }
  std::size_t left = gap / 2;
  return std::string(left, ' ') + text + std::string(gap - left, ' ');
}

using Row = std::vector<std::vector<std::string>>;  // cells, then lines

std::string Border(const std::vector<std::size_t>& widths) {
  std::string line = "+";
  for (std::size_t w : widths) line += std::string(w + 2, '-') + "+";
  return line + "\n";
}

std::string RowText(const Row& row, const std::vector<std::size_t>& widths,
                    const std::vector<Align>& aligns) {
  std::size_t height = 0;
  for (const auto& cell : row) height = std::max(height, cell.size());
  std::string text;
  for (std::size_t i = 0; i < height; ++i) {
    text += "|";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const std::string line = i < row[c].size() ? row[c][i] : "";
      text += " " + Pad(line, widths[c], aligns[c]) + " |";
    }
    text += "\n";
  }
  return text;
}

}  // namespace

bool LooksNumeric(const std::string& cell) {
  std::size_t i = 0;
  if (i < cell.size() && cell[i] == '-') ++i;
  const std::size_t start = i;
  std::size_t digits_in_group = 0;
  bool grouped = false;
  while (
      i < cell.size() &&
      (std::isdigit(static_cast<unsigned char>(cell[i])) || cell[i] == ',')) {
    if (cell[i] == ',') {
      // Thousands groups: 1-3 digits first, then exactly three per group.
      if (digits_in_group == 0 ||
          (grouped ? digits_in_group != 3 : digits_in_group > 3)) {
        return false;
      }
      grouped = true;
      digits_in_group = 0;
    } else {
      ++digits_in_group;
    }
    ++i;
  }
  if (i == start || digits_in_group == 0) return false;
  if (grouped && digits_in_group != 3) return false;
  if (i < cell.size() && cell[i] == '.') {
    const std::size_t dot = ++i;
    while (i < cell.size() && std::isdigit(static_cast<unsigned char>(cell[i])))
      ++i;
    if (i == dot) return false;
  }
  return i == cell.size();
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableStyle& style) {
  const std::size_t columns = header.size();
  std::vector<std::size_t> widths(columns, 0);

  auto lay_out = [&](const std::vector<std::string>& cells, bool upper) {
    Row row(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      std::string cell = c < cells.size() ? cells[c] : "";
      if (upper) {
        std::transform(cell.begin(), cell.end(), cell.begin(),
                       [](unsigned char ch) { return std::toupper(ch); });
      }
      row[c] = CellLines(cell, style.wrap_width);
      for (const auto& line : row[c]) {
        widths[c] = std::max(widths[c], DisplayWidth(line));
      }
    }
    return row;
  };

  const Row head = lay_out(header, true);
  std::vector<Row> body;
  std::vector<std::vector<Align>> body_aligns;
  for (const auto& cells : rows) {
    body.push_back(lay_out(cells, false));
    std::vector<Align> aligns(columns, Align::kCentre);
    if (!style.centre_all) {
      for (std::size_t c = 0; c < columns; ++c) {
        const bool numeric = c < cells.size() && LooksNumeric(cells[c]);
        aligns[c] = numeric ? Align::kRight : Align::kLeft;
      }
    }
    body_aligns.push_back(std::move(aligns));
  }

  const std::string border = Border(widths);
  std::string out = border;
  out += RowText(head, widths, std::vector<Align>(columns, Align::kCentre));
  out += border;
  for (std::size_t r = 0; r < body.size(); ++r) {
    if (r > 0 && style.row_lines) out += border;
    out += RowText(body[r], widths, body_aligns[r]);
  }
  out += border;
  return out;
}

}  // namespace quorin::util

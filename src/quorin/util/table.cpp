/*
 * Renders text as a bordered table, measured in terminal columns rather than bytes. RenderTable
 * lays out the header and then the rows, splitting cells into wrapped lines and widening a shared
 * list of column widths as it goes. Drawing starts only after the last row is laid out, because
 * padding needs the final widths. A line's width comes from decoding its UTF-8 and looking up each
 * code point in two sorted range tables.
 */
#include "quorin/util/table.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "quorin/util/strings.h"

namespace quorin::util {
namespace {

enum class Align { kLeft, kRight, kCentre };

struct CodeRange {
  char32_t first, last;
};

// Characters that take no column: combining marks, zero-width spaces and
// joiners, variation selectors.
constexpr CodeRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Characters that take two columns: East Asian wide and full-width forms
// (Hangul, CJK ideographs and symbols, kana, full-width Latin) and emoji.
constexpr CodeRange kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},
    {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
    {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// The ranges must be sorted and must not overlap. The search finds the first range that starts
// after `c`, so only the one before it can hold `c`: for 0x0301 it stops at 0x0483 and tests
// 0x0300-0x036F.
template <std::size_t N>
bool InRanges(char32_t c, const CodeRange (&ranges)[N]) {
  auto it = std::upper_bound(
      std::begin(ranges), std::end(ranges), c,
      [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// The code point of the UTF-8 sequence at s[*i], advancing *i past it; a
// byte that starts no valid sequence stands for itself.
char32_t NextCodePoint(const std::string& s, std::size_t* i) {
  const unsigned char lead = static_cast<unsigned char>(s[*i]);
  // The bytes 0xC0, 0xC1 and those above 0xF4 start no valid sequence, so they get length 1, as do
  // ASCII and stray continuation bytes.
  const std::size_t n = lead >= 0xF0 && lead <= 0xF4   ? 4
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                                                       : 1;
  if (n == 1 || *i + n > s.size()) {
    ++*i;
    return lead;
  }
  // Drops the length bits of the lead byte: for n = 3 the mask is 0x7F >> 3 = 0x0F, which keeps
  // the low four bits.
  char32_t c = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char next = static_cast<unsigned char>(s[*i + k]);
    if ((next & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so decoding resumes at the byte right after it and the
      // caller's loop still advances.
      ++*i;
      return lead;
    }
    c = (c << 6) | (next & 0x3F);
  }
  *i += n;
  return c;
}

// Columns `s` takes on a terminal.
std::size_t DisplayWidth(const std::string& s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = NextCodePoint(s, &i);
    if (InRanges(c, kZeroWidth)) continue;
    width += InRanges(c, kDoubleWidth) ? 2 : 1;
  }
  return width;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before it collects the next
      // word.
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
  // A line that fits keeps its spacing as it is; a longer one is rebuilt from its words, so runs
  // of blanks shrink to one.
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
  // An overlong line of nothing but blanks has no words; it still gives one empty line.
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

std::vector<std::string> CellLines(const std::string& cell, std::size_t width) {
  std::vector<std::string> lines;
  // Each part is wrapped on its own, so words are not joined across a line break in the cell.
  for (const std::string& part : Split(cell, '\n')) {
    for (std::string& wrapped : WrapLine(part, width)) {
      lines.push_back(std::move(wrapped));
    }
  }
  return lines;
}

std::string Pad(const std::string& text, std::size_t width, Align align) {
  // Taking the minimum keeps the unsigned subtraction from wrapping round when the text is wider
  // than the column; the gap is then 0.
  std::size_t gap = width - std::min(width, DisplayWidth(text));
  switch (align) {
    case Align::kLeft:
      return text + std::string(gap, ' ');
    case Align::kRight:
      return std::string(gap, ' ') + text;
    case Align::kCentre:
      break;
  }
  // An odd gap puts the extra blank on the right: 5 splits into 2 and 3.
  std::size_t left = gap / 2;
  return std::string(left, ' ') + text + std::string(gap - left, ' ');
}

using Row = std::vector<std::vector<std::string>>;  // cells, then lines

std::string Border(const std::vector<std::size_t>& widths) {
  std::string line = "+";
  // The two extra dashes stand above the blank on either side of the cell.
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
      // The tallest cell sets the row's height; shorter cells are filled up with blank lines.
      const std::string line = i < row[c].size() ? row[c][i] : "";
      text += " " + Pad(line, widths[c], aligns[c]) + " |";
    }
    text += "\n";
  }
  return text;
}

}  // namespace

// Accepts an optional minus, digits with optional comma groups, and an optional fraction, and must
// then be at the end of the cell. `digits_in_group` counts the digits since the last comma: in
// "1,234" the comma sees 1 and resets the count, and the end sees 3.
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
  // No comma follows the last group, so the loop has not checked its length; "1,23" fails here.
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

  // Widens `widths` as a side effect, so each row must pass through here before anything is drawn.
  // Cells beyond the header's columns are dropped.
  auto lay_out = [&](const std::vector<std::string>& cells, bool upper) {
    Row row(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      std::string cell = c < cells.size() ? cells[c] : "";
      if (upper) {
        std::transform(cell.begin(), cell.end(), cell.begin(),
                       [](unsigned char ch) { return std::toupper(ch); });
      }
      row[c] = CellLines(cell, style.wrap_width);
      // Measures the wrapped lines, not the whole cell, so a column exceeds the wrap width only
      // for a single longer word or a longer heading word.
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
        // Looks at the whole cell before wrapping, so all lines of a cell share one alignment.
        const bool numeric = c < cells.size() && LooksNumeric(cells[c]);
        aligns[c] = numeric ? Align::kRight : Align::kLeft;
      }
    }
    body_aligns.push_back(std::move(aligns));
  }

  // The widths are final from here on.
  const std::string border = Border(widths);
  std::string out = border;
  out += RowText(head, widths, std::vector<Align>(columns, Align::kCentre));
  out += border;
  for (std::size_t r = 0; r < body.size(); ++r) {
    // The border under the header already stands above row 0, so separators begin with the second
    // row.
    if (r > 0 && style.row_lines) out += border;
    out += RowText(body[r], widths, body_aligns[r]);
  }
  out += border;
  return out;
}

}  // namespace quorin::util

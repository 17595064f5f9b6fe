/*
 * Re-cuts hunks that carry a lot of context into small ones and writes them as the text body of a
 * patch. A hunk's corpus is split into lines, then scanned from change to change; each group of
 * nearby changes becomes one small hunk, and running offsets for the old and new side carry over
 * to the next. A bad offset or an overflow ends the work with an error instead of a partial body.
 */
#include "quorin/review/hunk_splitter.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorin::review {
namespace {

// A non-negative decimal number without sign, or nullopt.
std::optional<std::int64_t> ParseOffset(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int digit = ch - '0';
    // Tests before multiplying, so value * 10 + digit cannot overflow. For the largest int64,
    // which ends in 807, a last digit 7 still passes and 8 is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// a + b - c, or nullopt when any step leaves the int64 range.
std::optional<std::int64_t> AddSub(std::int64_t a, std::int64_t b,
                                   std::int64_t c) {
  std::int64_t sum = 0, result = 0;
  if (__builtin_add_overflow(a, b, &sum) ||
      __builtin_sub_overflow(sum, c, &result)) {
    return std::nullopt;
  }
  return result;
}

bool IsChange(const std::string& line) {
  return !line.empty() && (line[0] == '-' || line[0] == '+');
}

// "offset,length", or the offset alone for a length of exactly one line, as
// the unified format writes it.
std::string Range(const std::string& offset, const std::string& length) {
  return length == "1" ? offset : offset + "," + length;
}

}  // namespace

std::vector<std::string> phutil_split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Dropping empty lines guarantees that each returned line has a first character, which
    // breakHunkIntoSmallHunks reads without a check.
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Result<std::vector<Hunk>> breakHunkIntoSmallHunks(const Hunk& hunk) {
  std::optional<std::int64_t> old_offset = ParseOffset(hunk.OldOffset);
  std::optional<std::int64_t> new_offset = ParseOffset(hunk.NewOffset);
  if (!old_offset || !new_offset) {
    return MakeError("hunk offsets are not numbers: \"" + hunk.OldOffset +
                     "\", \"" + hunk.NewOffset + "\"");
  }
  const std::vector<std::string> lines = phutil_split_lines(hunk.Corpus);
  const std::int64_t n = static_cast<std::int64_t>(lines.size());
  std::int64_t o = *old_offset;
  std::int64_t w = *new_offset;
  std::vector<Hunk> small;
  // Index of the first line not yet consumed; o and w are the old and new line numbers that belong
  // to it.
  std::int64_t i = 0;
  while (true) {
    std::int64_t j = i;
    while (j < n && !IsChange(lines[j])) ++j;
    if (j >= n) break;
    const std::int64_t s = std::max<std::int64_t>(j - kHunkContext, 0);

    std::int64_t last_change = j;
    std::int64_t break_point = -1;  // none yet
    std::int64_t backslashes = 0, removed = 0, added = 0;
    std::int64_t k = j;
    for (; k < n; ++k) {
      const std::string& line = lines[k];
      if (line[0] == ' ') {
        // Marks the fourth unchanged line after a change as the exclusive end, which keeps three.
        // The scan goes on, because a change close behind clears the mark and joins this hunk.
        if (k - last_change > kHunkContext && break_point < 0) break_point = k;
        // With the last change at index 0, the scan stops at index 9 if that is still context. The
        // next hunk then starts at index 7 or later, past the end at 4, so the two cannot overlap.
        if (k - last_change > kHunkGiveUp) break;
        continue;
      }
      break_point = -1;
      last_change = k;
      if (line[0] == '\\') ++backslashes;
      if (line[0] == '-') ++removed;
      if (line[0] == '+') ++added;
    }
    // Without a mark there were at most three context lines at the end, and the hunk runs to the
    // end of the corpus.
    const std::int64_t e = break_point >= 0 ? break_point : k;
    const std::int64_t c = std::min(e, n) - s;

    // Offsets near the int64 limit come from a server's answer; counting
    // past the limit is an error, not a wraparound.
    const std::optional<std::int64_t> part_old = AddSub(o, s, i);
    const std::optional<std::int64_t> part_new = AddSub(w, s, i);
    // Added lines do not exist on the old side, so they do not advance its number; likewise
    // removed lines on the new side. Ten lines consumed from offset 1 with one added give 10.
    const std::optional<std::int64_t> next_old = AddSub(o, e - i, added);
    const std::optional<std::int64_t> next_new = AddSub(w, e - i, removed);
    if (!part_old || !part_new || !next_old || !next_new) {
      return MakeError("hunk offsets out of range: \"" + hunk.OldOffset +
                       "\", \"" + hunk.NewOffset + "\"");
    }
    Hunk part;
    part.OldOffset = std::to_string(*part_old);
    part.NewOffset = std::to_string(*part_new);
    // Markers belong to neither side. Eight lines with one removed and one added give 7 and 7.
    part.OldLength = std::to_string(c - backslashes - added);
    part.NewLength = std::to_string(c - backslashes - removed);
    for (std::int64_t l = s; l < s + c; ++l) part.Corpus += lines[l] + "\n";
    small.push_back(std::move(part));

    o = *next_old;
    w = *next_new;
    i = e;
  }
  return small;
}

Result<std::string> buildHunkChanges(const std::vector<Hunk>& hunks) {
  std::string body;
  for (const Hunk& hunk : hunks) {
    auto small = breakHunkIntoSmallHunks(hunk);
    if (!small.ok()) return small.error();
    for (const Hunk& part : small.value()) {
      body += "@@ -" + Range(part.OldOffset, part.OldLength) + " +" +
              Range(part.NewOffset, part.NewLength) + " @@\n";
      body += part.Corpus;
      // Every corpus line is written with its newline already, so nothing
      // is appended after it.
    }
  }
  return body;
}

}  // namespace quorin::review

/*
 * Draws a download's progress on one terminal line that is rewritten in place. Update limits how
 * often that happens, while Finish draws the last state and ends the line.
 */
#include "quorin/release/progress.h"

#include <cstdio>

#include "quorin/term/printer.h"

namespace quorin::release {

std::string FormatSize(std::int64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Units step by 1000: 1234567 is divided twice and prints as "1.23 MB".
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g %s", value, kUnits[unit]);
  return buf;
}

std::string ProgressText(std::int64_t received, std::int64_t total) {
  constexpr int kWidth = 48;
  int filled = 0;
  // A total of zero or less leaves the bar empty and avoids a division by zero.
  if (total > 0) {
    filled =
        static_cast<int>(static_cast<long double>(received) * kWidth / total);
    if (filled > kWidth) filled = kWidth;
    if (filled < 0) filled = 0;
  }
  return "[" + std::string(filled, '=') + std::string(kWidth - filled, ' ') +
         "] " + FormatSize(received) + "/" + FormatSize(total);
}

void ProgressLine::Draw(std::int64_t received, std::int64_t total) {
  std::string line = ProgressText(received, total);
  if (line.size() > longest_) longest_ = line.size();
  // "\r" erases nothing, so a shorter line is padded to cover the longest one drawn.
  line.resize(longest_, ' ');
  term::Printf(seams_, line + "\r");
  drawn_ = true;
  last_ = seams_.clock->Now();
}

void ProgressLine::Update(std::int64_t received, std::int64_t total) {
  // The first call draws at once, later ones after a second.
  if (drawn_ && seams_.clock->Now() - last_ < std::chrono::seconds(1)) return;
  Draw(received, total);
}

void ProgressLine::Finish(std::int64_t received, std::int64_t total) {
  Draw(received, total);
  EndLine();
}

void ProgressLine::EndLine() {
  if (!drawn_) return;
  term::Printf(seams_, "\n");
  drawn_ = false;
}

}  // namespace quorin::release

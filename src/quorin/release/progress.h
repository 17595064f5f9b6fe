#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::release {

// "512 B", "1.23 MB": three significant digits and a unit of 1000s.
std::string FormatSize(std::int64_t bytes);

// "[====    ] 5 MB/10 MB": a 48-wide bar of the received fraction.
std::string ProgressText(std::int64_t received, std::int64_t total);

// Redraws the progress line in place, at most once a second.
class ProgressLine {
 public:
  explicit ProgressLine(Seams& seams) : seams_(seams) {}
  void Update(std::int64_t received, std::int64_t total);
  // The last drawing and a newline.
  void Finish(std::int64_t received, std::int64_t total);
  // Ends a drawn line, so that what is printed next starts a line of its
  // own; nothing when nothing was drawn.
  void EndLine();

 private:
  void Draw(std::int64_t received, std::int64_t total);

  Seams& seams_;
  size_t longest_ = 0;
  bool drawn_ = false;
  std::chrono::system_clock::time_point last_{};
};

}  // namespace quorin::release

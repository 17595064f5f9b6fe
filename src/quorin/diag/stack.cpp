/*
 * Captures the calling thread's stack as printable frames and lays them out in two columns. The
 * origin's frame comes from the source position passed in, the others from return addresses.
 */
#include "quorin/diag/stack.h"

#include <absl/debugging/symbolize.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorin::diag {
namespace {

// On a deeper stack the outermost callers are cut off.
constexpr int kMaxFrames = 32;

// Frames of the error and trace machinery say nothing about where the error
// was made.
bool IsOwnFrame(const char* name) {
  // 14 is the length of the prefix, so this matches names that begin with it.
  return std::strncmp(name, "quorin::diag::", 14) == 0;
}

}  // namespace

std::vector<StackFrame> CaptureStack(const SourceLocation& origin) {
  std::vector<StackFrame> frames;
  frames.push_back(
      {std::string(origin.file) + ":" + std::to_string(origin.line),
       origin.function});
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  // Entry 0 lies in CaptureStack itself.
  for (int i = 1; i < count; ++i) {
    char name[512];
    char address[32];
    std::snprintf(address, sizeof address, "%p", addresses[i]);
    // Return addresses point after the call; step back into it.
    void* pc = static_cast<char*>(addresses[i]) - 1;
    if (absl::Symbolize(pc, name, sizeof name)) {
      if (IsOwnFrame(name)) continue;
      frames.push_back({address, name});
    } else {
      // A frame without a symbol is kept, so its address can still be looked up.
      frames.push_back({address, "?"});
    }
  }
  return frames;
}

std::string FormatStack(const std::vector<StackFrame>& frames) {
  size_t width = 0;
  for (const auto& frame : frames)
    width = std::max(width, frame.location.size());
  std::string out;
  for (const auto& frame : frames) {
    out += frame.location;
    // The extra blank separates even the longest location: with width 10, a location of 7 gets 4
    // blanks.
    out.append(width - frame.location.size() + 1, ' ');
    out += frame.function;
    out += '\n';
  }
  return out;
}

}  // namespace quorin::diag

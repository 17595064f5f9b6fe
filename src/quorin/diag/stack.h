#pragma once

#include <string>
#include <vector>

#include "quorin/diag/log.h"

namespace quorin::diag {

struct StackFrame {
  std::string location;  // "file:line", or the code address when unknown
  std::string function;
};

// The frames of the calling thread, starting at `origin` (the source position
// that asked for the trace) and going on through its callers.
std::vector<StackFrame> CaptureStack(const SourceLocation& origin);

// One frame a line: location, blanks up to a common width, function name.
std::string FormatStack(const std::vector<StackFrame>& frames);

}  // namespace quorin::diag

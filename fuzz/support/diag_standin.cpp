// The diagnostic log and stack capture for the fuzz build. Debian's glog
// header does not compile with clang 14, and absl's symbolizer is not worth
// linking for code that only ever runs at verbosity 0 here: nothing is
// written, and a fatal entry ends the run the way the real log does, which
// libFuzzer then reports with the input that led to it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorin/diag/log.h"
#include "quorin/diag/stack.h"

namespace quorin::diag {

void InitLogging(const char*) {}

int Verbosity() { return 0; }

namespace log {

void Fatal(const Pieces& pieces, SourceLocation where) {
  std::fprintf(stderr, "F %s:%d] %s\n", where.file, where.line,
               SprintPieces(pieces).c_str());
  std::exit(255);
}

void Error(const Pieces&, SourceLocation) {}
void Infoln(const Pieces&, SourceLocation) {}
void Infof(const std::string&, SourceLocation) {}

}  // namespace log

std::vector<StackFrame> CaptureStack(const SourceLocation& origin) {
  return {{std::string(origin.file) + ":" + std::to_string(origin.line),
           origin.function}};
}

std::string FormatStack(const std::vector<StackFrame>& frames) {
  std::string text;
  for (const StackFrame& frame : frames) {
    text += frame.location + " " + frame.function + "\n";
  }
  return text;
}

}  // namespace quorin::diag

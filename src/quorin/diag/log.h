#pragma once

// The diagnostic log: leveled lines on standard error with the logger's
// header (severity, month and day, time, thread, source file and line). Each
// operation reports its caller's source position.

#include <string>

#include "quorin/util/pieces.h"

namespace quorin::diag {

struct SourceLocation {
  const char* file;
  int line;
  const char* function;

  static constexpr SourceLocation Current(
      const char* file = __builtin_FILE(), int line = __builtin_LINE(),
      const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

// Sets up the leveled logger for this program: log to standard error, month
// and day in the header, and exit status 255 after a fatal entry.
void InitLogging(const char* argv0);

// The verbosity set by -v.
int Verbosity();

namespace log {

// Always written; ends the process with exit status 255.
[[noreturn]] void Fatal(const Pieces& pieces,
                        SourceLocation where = SourceLocation::Current());
// Verbosity 1 or more; pieces as a plain print.
void Error(const Pieces& pieces,
           SourceLocation where = SourceLocation::Current());
// Verbosity 3 or more; pieces joined by blanks.
void Infoln(const Pieces& pieces,
            SourceLocation where = SourceLocation::Current());
// Verbosity 3 or more; `text` already formatted by the caller.
void Infof(const std::string& text,
           SourceLocation where = SourceLocation::Current());

}  // namespace log
}  // namespace quorin::diag

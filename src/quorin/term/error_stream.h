#pragma once

// Errors and warnings of a run whose standard output carries records for a
// script (`-o json`, `-o yaml`) go to standard error, so a program reading
// the records sees only them.

#include <iosfwd>

namespace quorin::term {

// Standard error of this process; main sets it, tests hand in their own.
// Null: errors and warnings always stay on the seams' output.
void SetErrorStream(std::ostream* err);

// While one lives, errors and warnings go to the error stream.
class DiagnosticsOnErrorStream {
 public:
  explicit DiagnosticsOnErrorStream(bool on);
  ~DiagnosticsOnErrorStream();
  DiagnosticsOnErrorStream(const DiagnosticsOnErrorStream&) = delete;
  DiagnosticsOnErrorStream& operator=(const DiagnosticsOnErrorStream&) = delete;

 private:
  bool before_;
};

}  // namespace quorin::term

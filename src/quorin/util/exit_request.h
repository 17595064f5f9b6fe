#pragma once

namespace quorin {

// Thrown by the real exiter: main catches it once every destructor between
// the caller and main has run, so temporary files, locks and half-made
// states are put right on every way out, and returns the status.
struct ExitRequest {
  int status;
};

}  // namespace quorin

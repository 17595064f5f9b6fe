#pragma once

namespace quorin {

// Every status the process can end with.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure =
      1,  // Fatalln, ExitOnError, a failed platform status, parser errors
  kExitFlagCheck = 3,   // EnsureRequiredFlags, EnsureAlterableFlags
  kExitFatalLog = 255,  // the diagnostic log's fatal entry
};

}  // namespace quorin

#pragma once

// Lock files of ours removed when SIGINT, SIGTERM or SIGHUP ends a run, so
// that an interrupted run never leaves kubectl (which refuses to change a
// kubeconfig while "<file>.lock" exists) locked out.

namespace quorin::sys {

// Makes every lock util::LockFile takes from now on register its lock file
// with the interrupt handlers (RemovedOnSignal) while it is held. main calls
// it once, after InstallInterruptHandlers.
void RemoveLockFilesOnSignal();

}  // namespace quorin::sys

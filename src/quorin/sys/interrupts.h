#pragma once

// What SIGINT, SIGTERM and SIGHUP do to a run.
//
// By default they end the process as they always would, but first remove the
// files registered with RemovedOnSignal (lock files of ours, which other
// programs such as kubectl refuse to write past). A flow that must put the
// user's state back before it ends (a half-made git land, a half-applied
// patch) holds an InterruptsDeferred: the signal is then only recorded, the
// flow sees InterruptRequested() between its steps and unwinds, and main
// re-raises the signal once every destructor has run.

#include <string>

namespace quorin::sys {

// Installs the handlers; main calls it once, before any command runs.
void InstallInterruptHandlers();

// True once one of the signals arrived while interrupts were deferred.
bool InterruptRequested();
// The signal recorded, or 0.
int InterruptSignal();

// Ends the process by the recorded signal, as if it had not been deferred, so
// the caller sees the usual death by signal (a shell prints nothing and
// stops a script). Returns when nothing was recorded.
void ReraiseRecordedInterrupt();

// While alive, the signal handler unlinks `path` before the process dies of
// a signal. The path is copied; at most a small fixed number are held at
// once (enough for the files one command locks together), beyond which the
// file is simply not registered.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(const std::string& path);
  ~RemovedOnSignal();
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

 private:
  int slot_ = -1;
};

// While at least one is alive, the signals are recorded instead of ending the
// process, and registered files are left alone: the flow that deferred them
// still owns them and releases them as it unwinds.
class InterruptsDeferred {
 public:
  InterruptsDeferred();
  ~InterruptsDeferred();
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;
};

}  // namespace quorin::sys

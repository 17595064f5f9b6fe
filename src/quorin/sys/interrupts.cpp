#include "quorin/sys/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quorin::sys {
namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

// Paths the handler unlinks. The handler only reads through the atomic
// pointers, so it never sees a half-written path; a copy is never freed
// while the process runs, since a handler on another thread may still be
// reading one that was just taken out of its slot.
constexpr int kSlots = 16;
std::atomic<char*> g_removed[kSlots];

std::mutex g_retired_mutex;
std::vector<std::unique_ptr<char[]>>& Retired() {
  static auto* retired = new std::vector<std::unique_ptr<char[]>>();
  return *retired;
}

std::atomic<int> g_deferred{0};
volatile sig_atomic_t g_recorded = 0;

void DieBy(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
}

void OnSignal(int signal_number) {
  int saved_errno = errno;
  if (g_deferred.load() > 0) {
    if (g_recorded == 0) g_recorded = signal_number;
    errno = saved_errno;
    return;
  }
  for (auto& slot : g_removed) {
    if (char* path = slot.load()) ::unlink(path);
  }
  DieBy(signal_number);
  errno = saved_errno;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kHandled) sigaddset(&action.sa_mask, signal_number);
  // Interrupted reads and waits are retried; a deferred flow looks at the
  // flag between its steps, and its children were signalled too.
  action.sa_flags = SA_RESTART;
  for (int signal_number : kHandled) {
    struct sigaction previous {};
    ::sigaction(signal_number, nullptr, &previous);
    // A signal the parent chose to ignore (nohup) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

bool InterruptRequested() { return g_recorded != 0; }

int InterruptSignal() { return g_recorded; }

void ReraiseRecordedInterrupt() {
  if (g_recorded != 0) DieBy(g_recorded);
}

RemovedOnSignal::RemovedOnSignal(const std::string& path) {
  char* copy = new char[path.size() + 1];
  std::memcpy(copy, path.c_str(), path.size() + 1);
  for (int i = 0; i < kSlots; ++i) {
    char* expected = nullptr;
    if (g_removed[i].compare_exchange_strong(expected, copy)) {
      slot_ = i;
      return;
    }
  }
  delete[] copy;
}

RemovedOnSignal::~RemovedOnSignal() {
  if (slot_ < 0) return;
  char* copy = g_removed[slot_].exchange(nullptr);
  std::lock_guard<std::mutex> lock(g_retired_mutex);
  Retired().emplace_back(copy);
}

InterruptsDeferred::InterruptsDeferred() { ++g_deferred; }

InterruptsDeferred::~InterruptsDeferred() { --g_deferred; }

}  // namespace quorin::sys

// velmora-onebox: a single-machine Velmora platform for trying quorin and for
// its end-to-end tests. See README.md.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "onebox/onebox.h"
#include "onebox/options.h"

int main(int argc, char** argv) {
  onebox::Options options;
  std::string error = onebox::ParseOptions(
      std::vector<std::string>(argv + 1, argv + argc), &options);
  if (options.help) {
    std::cout << onebox::kUsage;
    return 0;
  }
  if (!error.empty()) {
    std::cerr << "velmora-onebox: " << error << "\n\n" << onebox::kUsage;
    return 2;
  }

  // Blocked before any server thread exists, so every thread inherits the
  // mask and the signals wait for sigwait below instead of interrupting a
  // server thread. A peer closing a socket must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every connection holds a descriptor; the soft limit (often 1024) would
  // cap the HTTP listeners far below what they are set to hold.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::unique_ptr<onebox::Onebox> box = onebox::Onebox::Start(options, &error);
  if (box == nullptr) {
    std::cerr << "velmora-onebox: " << error << "\n";
    return 1;
  }
  std::cout << box->Announcement() << std::flush;

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  box->Stop();
  return 0;
}

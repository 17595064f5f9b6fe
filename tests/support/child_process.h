#pragma once

// A server program a test starts in the background and stops when done
// (pebble, its DNS stand-in), with free loopback ports for it.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace quorin::testing {

// A loopback port nothing listens on at the moment of asking.
int FreeLoopbackPort();

// True once something accepts connections on 127.0.0.1:port; gives up
// after `attempts` tries 50 ms apart.
bool WaitForPort(int port, int attempts = 200);

class ChildProcess {
 public:
  // Output goes to `log_file`.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               const std::string& log_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace quorin::testing

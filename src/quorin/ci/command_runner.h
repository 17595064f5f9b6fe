#pragma once

// The installer's command runner: every host command goes through it, and
// it writes the command line to standard error before running it. Values
// that must not be shown (key-store passwords, tokens) reach commands only
// through SetEnv or standard input, never through their arguments.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::ci {

inline constexpr const char* kEchoMarker = "+";

// One command, or a pipeline of two.
struct HostCommand {
  std::vector<std::vector<std::string>> stages;  // a pipeline's commands
  std::map<std::string, std::string> env;        // added to the process's
  std::string dir;                               // empty: the current one
  std::string input;                             // standard input
  bool capture = false;  // standard output captured instead of shown
};

struct HostResult {
  Error error;  // could not start, or a stage failed
  std::string out;
};

// Runs commands on the host. The real one inherits the terminal; tests
// record the calls.
class HostExec {
 public:
  virtual ~HostExec() = default;
  virtual HostResult Execute(const HostCommand& command) = 0;
};

// The real host: posix_spawn, no shell.
std::unique_ptr<HostExec> NewSystemHostExec();

// "<marker> <words>", a pipeline's commands joined by " | ".
std::string EchoLine(const std::vector<std::vector<std::string>>& stages);

class CommandRunner {
 public:
  // `log` receives the echo lines (standard error on a real run).
  CommandRunner(HostExec& exec, std::ostream& log, std::string dir,
                bool echo = true);

  void SetEnv(const std::string& name, const std::string& value);
  Error Run(const std::vector<std::string>& argv);
  Error RunWithInput(const std::vector<std::string>& argv,
                     const std::string& input);
  Result<std::string> Output(const std::vector<std::string>& argv);
  Error Pipe(const std::vector<std::string>& first,
             const std::vector<std::string>& second);
  const std::string& dir() const { return dir_; }

 private:
  HostResult Execute(HostCommand command);

  HostExec& exec_;
  std::ostream& log_;
  std::string dir_;
  bool echo_;
  std::map<std::string, std::string> env_;
};

}  // namespace quorin::ci

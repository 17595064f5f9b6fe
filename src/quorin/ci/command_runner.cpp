/*
 * Starts host commands without a shell, alone or as a pipeline of two, and turns their exit
 * statuses into one Error. Run, RunWithInput, Output and Pipe each build a HostCommand and pass it
 * to CommandRunner::Execute, which echoes it, adds the runner's environment and folder, and hands
 * it to the HostExec. The system HostExec works in a fixed order: create pipes, spawn the stages,
 * close its own copies of the pipe ends, feed the input, drain the output, then wait.
 */
#include "quorin/ci/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>

#include "quorin/util/strings.h"

extern char** environ;

namespace quorin::ci {
namespace {

// The result points into the given strings, so these must outlive it and must not be changed or
// added to afterwards. The closing null pointer marks the end of the list for exec.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention for signals: a process killed by SIGKILL, number 9, gives 137. A
// failed wait gives -1, which Execute counts as a failure like any other non-zero status.
int WaitStatus(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

class SystemHostExec final : public HostExec {
 public:
  HostResult Execute(const HostCommand& command) override {
    HostResult result;
    if (command.stages.empty() || command.stages.size() > 2) {
      result.error = MakeError("one command or a pipeline of two expected");
      return result;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // An inherited variable that the command also sets is left out. With both in the list the
      // name would occur twice, and a lookup usually finds the first, the inherited one.
      if (command.env.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : command.env)
      env.push_back(name + "=" + value);
    std::vector<char*> envp = CStrings(env);

    // Descriptors: [input pipe], [stage link], [capture pipe].
    int in_pipe[2] = {-1, -1};
    int link[2] = {-1, -1};
    int cap[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {in_pipe, link, cap}) {
        for (int k = 0; k < 2; ++k) {
          if (p[k] >= 0) ::close(p[k]);
          p[k] = -1;
        }
      }
    };
    // Close-on-exec keeps the children from inheriting ends they are not given, while the copies
    // made by dup2 stay open across exec. A stage that held the write end of its own input would
    // never see end of file.
    if ((!command.input.empty() && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (command.stages.size() == 2 && ::pipe2(link, O_CLOEXEC) != 0) ||
        (command.capture && ::pipe2(cap, O_CLOEXEC) != 0)) {
      close_all();
      result.error = MakeError(std::string("cannot create a pipe: ") +
                               std::strerror(errno));
      return result;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t set;
    sigemptyset(&set);
    // An ignored SIGPIPE is inherited across exec. Resetting it lets a first stage be ended in the
    // usual way when the second stops reading early.
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<pid_t> pids;
    std::string failure;
    for (size_t i = 0; i < command.stages.size(); ++i) {
      const bool first = i == 0;
      const bool last = i + 1 == command.stages.size();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (first) {
        if (in_pipe[0] >= 0) {
          posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        } else {
          // A command that prompts gets end of file here instead of waiting on the terminal.
          posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY,
                                           0);
        }
      } else {
        posix_spawn_file_actions_adddup2(&actions, link[0], 0);
      }
      if (!last) posix_spawn_file_actions_adddup2(&actions, link[1], 1);
      if (last && cap[1] >= 0)
        posix_spawn_file_actions_adddup2(&actions, cap[1], 1);
      if (!command.dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
      }
      std::vector<std::string> args = command.stages[i];
      std::vector<char*> argv = CStrings(args);
      pid_t pid = 0;
      const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                                  envp.data());
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        failure =
            "cannot run " + command.stages[i][0] + ": " + std::strerror(rc);
        break;
      }
      pids.push_back(pid);
    }
    posix_spawnattr_destroy(&attr);
    // The second stage sees end of input only when no write end of the link is open, and the read
    // loop below ends only when no write end of the capture pipe is, so the copies held here go
    // first.
    for (int k = 0; k < 2; ++k) {
      if (link[k] >= 0) ::close(link[k]);
      link[k] = -1;
    }
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    in_pipe[0] = -1;
    if (cap[1] >= 0) ::close(cap[1]);
    cap[1] = -1;
    if (in_pipe[1] >= 0) {
      // Small inputs only (a password, a key): the pipe buffer holds them.
      const ssize_t put =
          ::write(in_pipe[1], command.input.data(), command.input.size());
      (void)put;
      ::close(in_pipe[1]);
      in_pipe[1] = -1;
    }
    // Drained before the wait: a child that fills the pipe blocks until somebody reads, and
    // waiting for it first would hang.
    if (cap[0] >= 0) {
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(cap[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
          if (errno == EINTR) continue;
          break;
        }
        result.out.append(buffer, static_cast<size_t>(got));
      }
    }
    close_all();
    // Each started stage is waited for even after a failure, so none stays a zombie. The first
    // failure is the one reported, and a stage that could not start takes precedence over exit
    // statuses.
    for (size_t i = 0; i < pids.size(); ++i) {
      const int status = WaitStatus(pids[i]);
      if (status != 0 && failure.empty()) {
        failure =
            command.stages[i][0] + ": exit status " + std::to_string(status);
      }
    }
    if (!failure.empty()) result.error = MakeError(failure);
    return result;
  }
};

}  // namespace

std::unique_ptr<HostExec> NewSystemHostExec() {
  return std::make_unique<SystemHostExec>();
}

std::string EchoLine(const std::vector<std::vector<std::string>>& stages) {
  std::vector<std::string> parts;
  for (const auto& stage : stages) parts.push_back(util::Join(stage, " "));
  return std::string(kEchoMarker) + " " + util::Join(parts, " | ");
}

CommandRunner::CommandRunner(HostExec& exec, std::ostream& log, std::string dir,
                             bool echo)
    : exec_(exec), log_(log), dir_(std::move(dir)), echo_(echo) {}

void CommandRunner::SetEnv(const std::string& name, const std::string& value) {
  env_[name] = value;
}

// Only the stages are echoed, not the environment or the input. Any env or dir already in the
// command is overwritten, which is why the callers below leave those places empty.
HostResult CommandRunner::Execute(HostCommand command) {
  if (echo_) log_ << EchoLine(command.stages) << "\n" << std::flush;
  command.env = env_;
  command.dir = dir_;
  return exec_.Execute(command);
}

Error CommandRunner::Run(const std::vector<std::string>& argv) {
  return Execute({{argv}, {}, {}, {}, false}).error;
}

Error CommandRunner::RunWithInput(const std::vector<std::string>& argv,
                                  const std::string& input) {
  return Execute({{argv}, {}, {}, input, false}).error;
}

Result<std::string> CommandRunner::Output(
    const std::vector<std::string>& argv) {
  HostResult r = Execute({{argv}, {}, {}, {}, true});
  if (r.error) return r.error;
  return r.out;
}

Error CommandRunner::Pipe(const std::vector<std::string>& first,
                          const std::vector<std::string>& second) {
  return Execute({{first, second}, {}, {}, {}, false}).error;
}

}  // namespace quorin::ci

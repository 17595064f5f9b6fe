#include "quorin/sys/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "quorin/sys/interrupts.h"
#include "quorin/sys/spawn_extras.h"

extern char** environ;

namespace quorin::sys {
namespace {

// Closes its descriptors on every path out of Run.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { Close(); }
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void Close() {
    CloseEnd(0);
    CloseEnd(1);
  }
};

std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

int WaitStatus(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

Error SpawnError(const std::string& program, int code) {
  return MakeError("cannot run " + program + ": " + std::strerror(code));
}

using SteadyTime = std::chrono::steady_clock::time_point;

// When a run must end, and what ends it. After `stop` the pipes close as the
// killed processes go; `grace` bounds that wait for a process that escaped
// the kill and still holds one.
struct Deadline {
  SteadyTime at;  // SteadyTime::max() when only `asked` ends the run early
  std::function<void()> stop;
  std::chrono::milliseconds grace{2000};
  const std::atomic<bool>* asked = nullptr;  // another thread's stop request
  // A signal recorded while the run defers interrupts ends the child that
  // was running when it came: the flow that deferred it stops at its next
  // step, and a child not signalled with us (a SIGTERM to quorin alone) must
  // not hold it. Children started after it, to put things back, run.
  bool interrupted_before = InterruptRequested();
  bool Asked() const {
    return (asked != nullptr && asked->load()) ||
           (!interrupted_before && InterruptRequested());
  }
};

// How often a run that may be asked to stop looks at the request, and at a
// recorded interrupt (poll is woken by the signal, but one that arrives just
// before poll starts would otherwise wait for the child's next output).
constexpr std::chrono::milliseconds kStopCheck{20};
constexpr std::chrono::milliseconds kInterruptCheck{250};

// Milliseconds poll may wait before `at`.
int PollWait(const Deadline& deadline, SteadyTime at) {
  const SteadyTime now = std::chrono::steady_clock::now();
  at = std::min(
      at, now + (deadline.asked != nullptr ? kStopCheck : kInterruptCheck));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
  return static_cast<int>(std::max<long long>(0, left.count()) + 1);
}

// Feeds `input` to the child and drains its output and error at the same
// time, so neither side blocks on a full pipe.
void Exchange(int in_fd, int out_fd, int err_fd, const std::string& input,
              const std::function<void(std::string_view)>& on_out,
              ProcessResult& result, const Deadline& deadline) {
  SteadyTime wait_until = deadline.at;
  bool killed = false;
  size_t written = 0;
  if (input.empty() && in_fd >= 0) {
    ::close(in_fd);
    in_fd = -1;
  }
  // A blocking write of more than the pipe holds would wait for the child,
  // which may itself wait for us to read its output.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) out_i = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) err_i = n, fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) in_i = n, fds[n++] = {in_fd, POLLOUT, 0};
    int ready = ::poll(fds, n, PollWait(deadline, wait_until));
    if (ready < 0) {
      if (errno != EINTR) break;
      ready = 0;  // a signal: look at the deadline and the interrupt
      for (int i = 0; i < n; ++i) fds[i].revents = 0;
    }
    {
      const SteadyTime now = std::chrono::steady_clock::now();
      const bool asked = !killed && deadline.Asked();
      if (asked || (ready == 0 && now >= wait_until)) {
        if (killed) break;  // the grace after the kill has passed too
        killed = true;
        result.timed_out = !asked;
        deadline.stop();
        wait_until = now + deadline.grace;
        if (ready == 0) continue;
      }
    }
    auto drain = [&](int index, int& fd, std::string& into) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    if (on_out && out_i >= 0 && fds[out_i].revents) {
      ssize_t got = ::read(out_fd, buffer, sizeof buffer);
      if (got > 0) {
        on_out(std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        ::close(out_fd);
        out_fd = -1;
      }
    } else {
      drain(out_i, out_fd, result.out);
    }
    drain(err_i, err_fd, result.err);
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t put =
          ::write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) ||
          written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ..."),
// or 0 when it cannot be read. comm may hold blanks and parentheses, so
// the fields are read after the last ')'.
pid_t ParentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  char line[1024];
  size_t got = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[got] = '\0';
  const char* close = std::strrchr(line, ')');
  int parent = 0;
  char state = 0;
  if (close == nullptr ||
      std::sscanf(close + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return static_cast<pid_t>(parent);
}

// Every living process below `root`, found through the parent links.
std::set<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      if (pid_t parent = ParentOf(static_cast<pid_t>(pid))) {
        children.emplace(parent, static_cast<pid_t>(pid));
      }
    }
    ::closedir(dir);
  }
  std::set<pid_t> found;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    pid_t at = pending.back();
    pending.pop_back();
    auto range = children.equal_range(at);
    for (auto it = range.first; it != range.second; ++it) {
      if (found.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return found;
}

// Kills `root` and everything it started. The child stays in our process
// group (so ssh can still ask on the terminal and Ctrl-C reaches it), so the
// tree is found through /proc: each process is stopped first, so none can
// exit and hand its children to init while the tree is walked.
void KillTree(pid_t root) {
  ::kill(root, SIGSTOP);
  std::set<pid_t> stopped;
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : Descendants(root)) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        grew = true;
      }
    }
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
  ::kill(root, SIGKILL);
}

// WaitStatus of `pid`, which is killed (with everything it started) when
// `deadline` passes or a stop is asked for before it exits.
int WaitWithin(pid_t pid, const Deadline& deadline, ProcessResult& result) {
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(raw)) return WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
      return -1;
    }
    if (got < 0 && errno != EINTR) return -1;
    const bool asked = deadline.Asked();
    if (asked || std::chrono::steady_clock::now() >= deadline.at) {
      result.timed_out = !asked;
      deadline.stop();
      return WaitStatus(pid);
    }
    std::this_thread::sleep_for(kStopCheck);
  }
}

// Children start with default signal handling: this process ignores
// SIGPIPE (libraries it loads ask for that), and a child that inherited the
// setting would report a closed pipe as an error instead of just stopping.
class DefaultSignals {
 public:
  DefaultSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &set);
    // Nor does a child inherit a signal mask of the thread that starts it.
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr_, &set);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A child that exits before reading all of its input must not kill us. The
// signal a write to its closed pipe raises is held back in this thread alone
// and dropped afterwards: changing the process-wide disposition instead
// would race with other threads running processes at the same time.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec now = {0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_, previous_;
  bool was_pending_ = false;
};

ProcessResult Spawn(const ProcessRequest& request,
                    const std::function<void(std::string_view)>& on_out,
                    const SpawnExtras& extras) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.error = MakeError("no program to run");
    return result;
  }
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    result.error = SpawnError(request.argv[0], errno);
    return result;
  }
  if (on_out) {
    // Output handed over while it is written (a diff of megabytes) keeps
    // the child writing while the reader is busy with an earlier piece,
    // instead of stopping it at every 64 KiB. Best effort: the system's
    // limit for a pipe may be lower.
    ::fcntl(out.fd[1], F_SETPIPE_SZ, 1 << 20);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.input.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  }
  if (!extras.inherit_output) {
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  }
  if (!request.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.dir.c_str());
  }
  std::vector<char*> argv = CArgv(request.argv);
  std::vector<std::string> env_entries;
  if (!extras.env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (extras.env.count(entry.substr(0, entry.find('='))) == 0) {
        env_entries.push_back(entry);
      }
    }
    for (const auto& [name, value] : extras.env) {
      env_entries.push_back(name + "=" + value);
    }
  }
  std::vector<char*> envp = CArgv(env_entries);
  pid_t pid = 0;
  int rc =
      ::posix_spawnp(&pid, argv[0], &actions, DefaultSignals().get(),
                     argv.data(), extras.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.error = SpawnError(request.argv[0], rc);
    return result;
  }
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  const bool bounded = request.timeout.count() > 0 || request.stop != nullptr;
  bool killed = false;
  Deadline deadline{request.timeout.count() > 0
                        ? std::chrono::steady_clock::now() + request.timeout
                        : SteadyTime::max(),
                    [pid, &killed] {
                      killed = true;
                      KillTree(pid);
                    }};
  deadline.asked = request.stop;
  {
    SigpipeHeld held;
    Exchange(in.fd[1], out.fd[0], err.fd[0], request.input, on_out, result,
             deadline);
  }
  in.fd[1] = out.fd[0] = err.fd[0] = -1;  // closed by Exchange
  // The pipes end before the child does when it writes to our own output,
  // or closed them early: the limit still holds until it exits.
  if (bounded && !killed) {
    result.status = WaitWithin(pid, deadline, result);
  } else {
    result.status = WaitStatus(pid);
  }
  return result;
}

}  // namespace

ProcessResult SpawnProcessRunner::Run(const ProcessRequest& request) {
  return Spawn(request, {}, {});
}

ProcessResult SpawnProcessRunner::RunStreamed(
    const ProcessRequest& request,
    const std::function<void(std::string_view)>& on_out) {
  return Spawn(request, on_out, {});
}

ProcessResult RunSpawned(const ProcessRequest& request,
                         const SpawnExtras& extras) {
  return Spawn(request, {}, extras);
}

Result<int> SpawnProcessRunner::RunInteractive(
    const std::vector<std::string>& argv_in) {
  if (argv_in.empty()) return MakeError("no program to run");
  std::vector<char*> argv = CArgv(argv_in);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, DefaultSignals().get(),
                          argv.data(), environ);
  if (rc != 0) return SpawnError(argv_in[0], rc);
  return WaitStatus(pid);
}

}  // namespace quorin::sys

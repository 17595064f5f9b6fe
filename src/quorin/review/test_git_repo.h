#pragma once

// A throwaway git repository for tests that use real git as the oracle.
// git runs with an explicit argv and a fixed environment, so neither the
// user's nor the system's configuration can change its output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_seams.h"

namespace quorin::review::test_support {

// For as long as it lives, git children of this process (those quorin
// starts) commit as "Test Author <author@example.test>".
class GitAuthorEnv {
 public:
  GitAuthorEnv() {
    for (const auto& [name, value] : kValues) setenv(name, value, 1);
  }
  ~GitAuthorEnv() {
    for (const auto& [name, value] : kValues) unsetenv(name);
  }
  GitAuthorEnv(const GitAuthorEnv&) = delete;
  GitAuthorEnv& operator=(const GitAuthorEnv&) = delete;

 private:
  static constexpr std::pair<const char*, const char*> kValues[] = {
      {"GIT_AUTHOR_NAME", "Test Author"},
      {"GIT_COMMITTER_NAME", "Test Author"},
      {"GIT_AUTHOR_EMAIL", "author@example.test"},
      {"GIT_COMMITTER_EMAIL", "author@example.test"}};
};

struct GitRun {
  int status = -1;
  std::string out;
};

class TestGitRepo {
 public:
  TestGitRepo() {
    std::filesystem::create_directories(Path());
    Git({"init", "-q", "-b", "main"});
  }

  std::string Path() const { return dir_.path() + "/repo"; }

  void Write(const std::string& rel, const std::string& data) {
    std::filesystem::path p = Path() + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  void Commit(const std::string& message) {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", message});
  }

  // Runs git in the repository and returns its exit status and output;
  // `extra_env` ("NAME=value") is added to the fixed environment.
  GitRun Git(std::vector<std::string> args,
             const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> argv = {"git", "-C", Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=" + home_.path() + "/.gitconfig",
        "HOME=" + home_.path(),
        "PATH=/usr/bin:/bin",
        "LC_ALL=C",
        "GIT_AUTHOR_NAME=Test Author",
        "GIT_AUTHOR_EMAIL=author@example.test",
        "GIT_AUTHOR_DATE=2020-01-01T00:00:00Z",
        "GIT_COMMITTER_NAME=Test Committer",
        "GIT_COMMITTER_EMAIL=committer@example.test",
        "GIT_COMMITTER_DATE=2020-01-01T00:00:00Z",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    GitRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<char*> c_argv = Pointers(argv);
    std::vector<char*> c_env = Pointers(env);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, c_argv.data(),
                         c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) run.out.append(buf, n);
    close(pipe_fds[0]);
    if (rc != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  quorin::testing::TempDir home_;
  quorin::testing::TempDir dir_;
};

}  // namespace quorin::review::test_support

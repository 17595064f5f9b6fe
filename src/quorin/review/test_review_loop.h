#pragma once

// A whole review loop in one process for tests of `git land` and `git
// patch`: an in-process onebox, a bare origin reached through git's ssh
// transport (core.sshCommand serves it from a local folder, nothing leaves
// the machine), a clone logged in to the onebox with a topic branch sent for
// review by `git diff`.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/review/conduit.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_onebox.h"
#include "quorin/sys/curl_transport.h"
#include "support/fake_seams.h"

namespace quorin::review::test_support {

inline constexpr char kLoopOrigin[] = "ssh://git@git.onebox.test/team/r.git";

// git's ssh transport served from bare repositories under one folder.
inline constexpr char kLocalSsh[] = R"(#!/bin/sh
for command; do :; done
case "$command" in
  "git-upload-pack '"*) program=git-upload-pack ;;
  "git-receive-pack '"*) program=git-receive-pack ;;
  *) exit 1 ;;
esac
path=${command#"$program '"}
path=${path%"'"}
exec "$program" "$(dirname "$0")$path"
)";

// Passes every run to the real runner except the git subcommand named in
// `fail`, which ends with exit status 1 (or, with `time_out`, as a run
// stopped by its time limit) without running. Runs may come from several
// threads at once (checks run side by side).
class FaultyGit : public ProcessRunner {
 public:
  explicit FaultyGit(ProcessRunner& real) : real_(real) {}
  std::string fail;
  bool time_out = false;
  std::vector<ProcessRequest> ran;  // read once the runs have ended

  static std::string Subcommand(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "-c" || argv[i] == "-C") {
        ++i;
        continue;
      }
      return argv[i];
    }
    return "";
  }
  ProcessResult Run(const ProcessRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(ran_mutex_);
      ran.push_back(request);
    }
    if (!fail.empty() && !request.argv.empty() && request.argv[0] == "git" &&
        Subcommand(request.argv) == fail) {
      ProcessResult result;
      result.status = time_out ? 137 : 1;
      result.timed_out = time_out;
      result.err = "refused by the test\n";
      return result;
    }
    return real_.Run(request);
  }
  Result<int> RunInteractive(const std::vector<std::string>& argv) override {
    return real_.RunInteractive(argv);
  }

 private:
  ProcessRunner& real_;
  std::mutex ran_mutex_;
};

class ReviewLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new OneboxServer(kLoopOrigin); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    setenv("ONEBOX_TEST_GIT_ROOT", git_root_.path().c_str(), 1);
    server_->LogInAsAuthor(f_, http_);
    ssh_ = git_root_.path() + "/ssh.sh";
    std::ofstream(ssh_) << kLocalSsh;
    chmod(ssh_.c_str(), 0755);
    repo_.Git({"init", "-q", "--bare", "-b", "master", Bare()});
    repo_.Git({"config", "core.sshCommand", ssh_});
    repo_.Git({"checkout", "-q", "-b", "master"});
    // Content of its own: commits of different tests never share hashes,
    // so each test's revision is a new one.
    static int run = 0;
    repo_.Write("README", "base " + std::to_string(++run) + "\n");
    repo_.Commit("Base");
    repo_.Git({"remote", "add", "origin", kLoopOrigin});
    repo_.Git({"push", "-q", "origin", "master"});
    repo_.Git({"fetch", "-q", "origin"});
    repo_.Git({"checkout", "-q", "-b", "topic"});
    for (int i = 1; i <= 2; ++i) {
      repo_.Write("file" + std::to_string(i), std::to_string(i) + "\n");
      repo_.Commit("Change " + std::to_string(i));
    }
    const std::string editor = f_.home.path() + "/editor.sh";
    std::ofstream(editor) << "#!/bin/sh\ncp \"" << f_.home.path()
                          << "/reply\" \"$1\"\n";
    chmod(editor.c_str(), 0755);
    f_.environ.values["EDITOR"] = editor;
    f_.seams().cwd = repo_.Path();
  }
  void TearDown() override { unsetenv("ONEBOX_TEST_GIT_ROOT"); }

  std::string Bare() const { return git_root_.path() + "/team/r.git"; }
  // git on the bare origin.
  GitRun Bare(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--git-dir", Bare()});
    return repo_.Git(args);
  }
  std::string Line(const GitRun& run) const {
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Sends the topic branch for review and returns the revision's number.
  std::string SendForReview(const std::string& title,
                            const std::string& base = "HEAD~2") {
    std::ofstream(f_.home.path() + "/reply")
        << title << "\n\nSummary: s\n\nTest Plan: t\n\nReviewers: admin\n";
    EXPECT_EQ(f_.RunQuorin({"git", "diff", base}), 0) << f_.Out();
    const std::string marker =
        " Revision URI :  http://" + server_->address() + "/D";
    const size_t at = f_.Out().rfind(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << f_.Out();
      return "";
    }
    const std::string rest = f_.Out().substr(at + marker.size());
    return rest.substr(0, rest.find('\n'));
  }
  void Accept(const std::string& number) {
    callMethod(f_.seams(), "differential.revision.edit",
               {{"objectIdentifier", "D" + number},
                {"transactions", R"([{"type":"accept","value":true}])"}});
  }

  static inline OneboxServer* server_ = nullptr;
  GitAuthorEnv author_;  // before anything that commits
  quorin::testing::FakeSeams f_;
  sys::CurlTransport http_;
  quorin::testing::TempDir git_root_;
  std::string ssh_;
  TestGitRepo repo_;
};

}  // namespace quorin::review::test_support

#pragma once

// Seams for in-process command tests. Every fake fails loudly on what it was
// not told to expect.

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/cli/frame.h"
#include "quorin/sys/process_runner.h"
#include "quorin/sys/real_seams.h"
#include "quorin/util/seams.h"

namespace quorin::testing {

// Thrown by the fake exiter so a test unwinds to its harness.
struct ExitCalled {
  int status;
};

class FakeExiter : public Exiter {
 protected:
  void End(int status) override { throw ExitCalled{status}; }
};

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  // Each call to Now() advances by `step`.
  std::chrono::system_clock::time_point now{};
  std::chrono::nanoseconds step{0};
};

class MapEnviron : public Environ {
 public:
  std::optional<std::string> Get(const std::string& name) const override;
  std::map<std::string, std::string> values;
};

class FakeFileProbe : public FileProbe {
 public:
  bool ExistsNotDir(const std::string& path) const override {
    return files.count(path) > 0;
  }
  bool IsExecutable(const std::string& path) const override {
    return executables.count(path) > 0;
  }
  std::set<std::string> files;
  std::set<std::string> executables;
};

// Answers process runs from a queue of expected argv lists; anything else
// fails the test, and so do expectations left unused.
class FakeProcessRunner : public ProcessRunner {
 public:
  ~FakeProcessRunner() override;
  void Expect(std::vector<std::string> argv, ProcessResult result);
  void ExpectInteractive(std::vector<std::string> argv, Result<int> status);
  ProcessResult Run(const ProcessRequest& request) override;
  Result<int> RunInteractive(const std::vector<std::string>& argv) override;
  std::vector<ProcessRequest> ran;

 private:
  struct Expected {
    bool interactive;
    std::vector<std::string> argv;
    ProcessResult result;
    Result<int> status;
  };
  std::deque<Expected> expected_;
};

// The body a server would receive for `request`: `body`, or all its body
// source gives, read in pieces of `piece` bytes. A source that fails or
// gives other than its announced length fails the test.
std::string DrainBody(const HttpRequest& request, size_t piece = 4096);

// Answers requests from a queue of expected ones; anything else fails the
// test. Unused expectations fail it too, when the fake is destroyed.
class FakeHttp : public HttpTransport {
 public:
  using Check = std::function<void(const HttpRequest&)>;
  ~FakeHttp() override;
  void Expect(Check check, HttpResponse response);
  HttpResponse Send(const HttpRequest& request) override;
  // What was sent, each with its body drained from its source.
  std::vector<HttpRequest> sent;

 private:
  std::deque<std::pair<Check, HttpResponse>> expected_;
};

class FakeBrowser : public BrowserOpener {
 public:
  Error Open(const std::string& url) override {
    opened.push_back(url);
    return fail ? MakeError("no browser") : nullptr;
  }
  std::vector<std::string> opened;
  bool fail = false;
};

// Hands out the queued secrets; reading past them fails the test.
class FakeSecretReader : public SecretReader {
 public:
  Result<std::string> ReadSecret(std::ostream& echo) override;
  std::deque<std::string> secrets;
};

// A temporary folder removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The seams of one test: terminal streams in memory, HOME in a temporary
// folder, environment "dev" unless changed, current directory = HOME.
class FakeSeams {
 public:
  FakeSeams();
  Seams& seams() { return seams_; }
  std::string Out() const { return out_.str(); }
  void SetInput(const std::string& text);
  // Runs `body`; returns the exit status it ended with, or -1 if it returned.
  int RunToExit(const std::function<void()>& body);
  // Runs quorin's command line in-process and returns its exit status; the
  // logging flags it sets are restored afterwards.
  int RunQuorin(const std::vector<std::string>& args,
                const cli::Hooks& hooks = {});
  bool Printed(const std::string& text) const {
    return Out().find(text) != std::string::npos;
  }
  // Writes `text` as the login store.
  void WriteStore(const std::string& text);
  std::string StorePath() const;

  TempDir home;
  FakeExiter exiter;
  FakeClock clock;
  MapEnviron environ;
  FakeFileProbe files;
  FakeHttp http;
  FakeBrowser browser;
  FakeSecretReader secrets;
  // Real channels: tests dial only servers they started on 127.0.0.1.
  sys::GrpcChannelFactory channels;
  // Real child processes (git in throwaway repositories); tests that must
  // script a program point seams().processes at a FakeProcessRunner.
  sys::SpawnProcessRunner processes;

 private:
  std::istringstream in_;
  std::ostringstream out_;
  Seams seams_;
};

}  // namespace quorin::testing

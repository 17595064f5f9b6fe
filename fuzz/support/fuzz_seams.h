#pragma once

// Seams for fuzz targets: terminal streams in memory, a fixed clock, an
// environment of its own, HOME in a private temporary folder, and an HTTP
// transport that answers every request with the body under test. Ending the
// process through the exiter unwinds as ExitCalled, so a target can tell an
// orderly end (the program refusing the input) from a crash.

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::fuzz {

struct ExitCalled {
  int status;
};

class ThrowingExiter : public Exiter {
 protected:
  void End(int status) override { throw ExitCalled{status}; }
};

class FixedClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365));
  }
};

class MapEnviron : public Environ {
 public:
  std::optional<std::string> Get(const std::string& name) const override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> values;
};

class NoFiles : public FileProbe {
 public:
  bool ExistsNotDir(const std::string&) const override { return false; }
  bool IsExecutable(const std::string&) const override { return false; }
};

// Every request gets `status` and `body`.
class CannedHttp : public HttpTransport {
 public:
  HttpResponse Send(const HttpRequest&) override {
    ++sent;
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
  }
  long status = 200;
  std::string body;
  int sent = 0;
};

// Every program run succeeds and prints `out` (git's branch name, say).
class CannedProcesses : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessRequest&) override {
    ProcessResult result;
    result.status = 0;
    result.out = out;
    return result;
  }
  Result<int> RunInteractive(const std::vector<std::string>&) override {
    return 0;
  }
  std::string out = "main\n";
};

// One set of seams for the whole run; Reset() clears what an input left.
class FuzzSeams {
 public:
  FuzzSeams();
  ~FuzzSeams();
  FuzzSeams(const FuzzSeams&) = delete;
  FuzzSeams& operator=(const FuzzSeams&) = delete;

  void Reset();
  Seams& seams() { return seams_; }
  const std::string& home() const { return home_; }

  std::istringstream in;
  std::ostringstream out;
  ThrowingExiter exiter;
  FixedClock clock;
  MapEnviron environ;
  NoFiles files;
  CannedHttp http;
  CannedProcesses processes;

 private:
  std::string home_;
  Seams seams_;
};

// Writes `data` to `path`, creating the folders on the way; aborts on failure
// (the target cannot run without its fixture).
void WriteFixture(const std::string& path, const std::string& data);

// Removes a folder with its contents.
void RemoveTree(const std::string& path);

}  // namespace quorin::fuzz

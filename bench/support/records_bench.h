#pragma once

// What the review benchmarks share: real seams pointed at a repository, a
// stand-in Conduit server that answers the records' calls at once, a login
// store for it, and the timing helpers.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/sys/process_runner.h"
#include "quorin/sys/real_seams.h"
#include "quorin/util/files.h"
#include "quorin/util/seams.h"

namespace bench {

// Answers the calls the records make: every content is new to it
// (file.allocate says upload, file.upload gives a PHID) and no repository
// is known. Counts the calls by method; uploads send several at once.
class StandInConduit : public quorin::HttpTransport {
 public:
  quorin::HttpResponse Send(const quorin::HttpRequest& request) override {
    const std::string method = request.url.substr(request.url.rfind('/') + 1);
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      count = ++calls[method];
    }
    nlohmann::json result = nullptr;
    if (method == "file.allocate") {
      result = {{"upload", true}, {"filePHID", ""}};
    } else if (method == "file.upload") {
      result = "PHID-FILE-" + std::to_string(count);
    } else if (method == "repository.query") {
      result = nlohmann::json::array();
    }
    quorin::HttpResponse response;
    response.status = 200;
    response.body = nlohmann::json{
        {"result", result},
        {"error_code", nullptr},
        {"error_info",
         nullptr}}.dump();
    return response;
  }
  std::mutex mutex;
  std::map<std::string, int> calls;
};

// The process's real seams, working in `repo` with the login store of
// `home` and the stand-in server.
class RealSeams {
 public:
  RealSeams(const std::string& repo, const std::string& home) {
    seams.in = &in;
    seams.out = &out;
    seams.env = "onebox";
    seams.home = home;
    seams.cwd = repo;
    seams.exiter = &exiter;
    seams.clock = &clock;
    seams.environ = &process_environ;
    seams.files = &files;
    seams.processes = &processes;
    seams.http = &conduit;
  }
  RealSeams(const RealSeams&) = delete;
  RealSeams& operator=(const RealSeams&) = delete;

  StandInConduit conduit;
  quorin::Seams seams;

 private:
  quorin::sys::ProcessExiter exiter;
  quorin::sys::SystemClock clock;
  quorin::sys::ProcessEnviron process_environ;
  quorin::sys::RealFileProbe files;
  quorin::sys::SpawnProcessRunner processes;
  std::ostringstream out;
  std::istringstream in;
};

// Writes a login store under `home` whose team is the stand-in server.
inline quorin::Error WriteLogin(const std::string& home) {
  return quorin::util::WriteFileAtomic(
      home + "/.velmora/quorinrc.json",
      R"({"context":"127.0.0.1:9","auths":[{"env":"onebox","team_id":"b",)"
      R"("token":"t","network":{"team_urls":{"scheme":"http",)"
      R"("base_addr":"127.0.0.1:9"}}}]})",
      0600);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace bench

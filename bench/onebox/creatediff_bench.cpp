// Times the onebox's side of `quorin git diff --create`: the form body of
// differential.creatediff with the change records quorin builds for a
// review range, decoded and handled as the Conduit server does, and the
// differential.querydiffs of the stored diff. In process, without HTTP.
//
// Usage: creatediff_bench REPO BASE [RUNS]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/form.h"
#include "onebox/state.h"
#include "quorin/review/change_records.h"
#include "quorin/review/git_exec.h"
#include "quorin/sys/process_runner.h"
#include "quorin/sys/real_seams.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers the uploads of binary contents the records start.
class UploadsConduit : public quorin::HttpTransport {
 public:
  quorin::HttpResponse Send(const quorin::HttpRequest& request) override {
    const std::string method = request.url.substr(request.url.rfind('/') + 1);
    nlohmann::json result = nullptr;
    if (method == "file.allocate") {
      result = {{"upload", true}, {"filePHID", ""}};
    } else if (method == "file.upload") {
      result = "PHID-FILE-1";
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
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double Seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The records quorin sends for REPO's BASE..HEAD, as JSON text.
std::string ChangesOf(const std::string& repo, const std::string& base,
                      const std::string& home) {
  quorin::sys::ProcessExiter exiter;
  quorin::sys::SystemClock clock;
  quorin::sys::ProcessEnviron process_environ;
  quorin::sys::RealFileProbe files;
  quorin::sys::SpawnProcessRunner processes;
  UploadsConduit conduit;
  std::ostringstream out;
  std::istringstream in;
  quorin::Seams seams;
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
  auto base_hash = quorin::review::execLocal(seams, "git rev-parse", {base});
  if (!base_hash.ok()) return "";
  quorin::review::information info;
  info.workingDirectory = repo;
  info.workingCopy = {{"vcsType", "git"},
                      {"vcsRoot", repo},
                      {"resolvedBaseCommit", base_hash.value()}};
  return quorin::review::generateChanges(seams, info).changes.Text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: creatediff_bench REPO BASE [RUNS]\n";
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() /
      ("creatediff_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  quorin::Error err = quorin::util::WriteFileAtomic(
      (home / ".velmora/quorinrc.json").string(),
      R"({"context":"127.0.0.1:9","auths":[{"env":"onebox","team_id":"b",)"
      R"("token":"t","network":{"team_urls":{"scheme":"http",)"
      R"("base_addr":"127.0.0.1:9"}}}]})",
      0600);
  if (err) {
    std::cerr << err->Text() << "\n";
    return 1;
  }
  const std::string changes = ChangesOf(argv[1], argv[2], home.string());
  if (changes.empty()) {
    std::cerr << "no records for " << argv[2] << "\n";
    return 1;
  }

  std::string error;
  std::filesystem::create_directories(home / "data");
  std::unique_ptr<onebox::State> state =
      onebox::State::Open((home / "data").string(), &error);
  std::optional<onebox::TeamAdmin> admin =
      state ? state->EnsureTeam("onebox", &error) : std::nullopt;
  if (!admin) {
    std::cerr << error << "\n";
    return 1;
  }
  onebox::conduit::Dispatcher dispatcher(onebox::conduit::AllMethods(),
                                         state.get(), "onebox");
  // The body as quorin writes it: fields in name order, each form-escaped.
  std::string body;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"api.token", admin->token},
           {"branch", "topic"},
           {"changes", changes},
           {"sourceControlSystem", "git"}}) {
    if (!body.empty()) body += '&';
    quorin::util::AppendFormEscaped(body, name);
    body += '=';
    quorin::util::AppendFormEscaped(body, value);
  }

  std::vector<double> create_times, query_times;
  for (int i = 0; i < runs; ++i) {
    std::string id;
    create_times.push_back(Seconds([&] {
      onebox::conduit::Json answer =
          dispatcher.Handle("differential.creatediff",
                            onebox::conduit::ParseForm(body), "http://x");
      id = answer["result"]["diffid"].get<std::string>();
      // The server writes the answer out.
      answer.dump(-1, ' ', false,
                  onebox::conduit::Json::error_handler_t::replace);
    }));
    query_times.push_back(Seconds([&] {
      onebox::conduit::Json answer = dispatcher.Handle(
          "differential.querydiffs",
          {{"api.token", admin->token}, {"ids[]", id}}, "http://x");
      answer.dump(-1, ' ', false,
                  onebox::conduit::Json::error_handler_t::replace);
    }));
  }
  std::filesystem::remove_all(home);
  std::printf("records: %zu bytes of JSON, %zu bytes of form body\n",
              changes.size(), body.size());
  std::printf("creatediff: %.4f s median, %.4f s best (%d runs)\n",
              Median(create_times),
              *std::min_element(create_times.begin(), create_times.end()),
              runs);
  std::printf("querydiffs: %.4f s median, %.4f s best\n", Median(query_times),
              *std::min_element(query_times.begin(), query_times.end()));
  return 0;
}

// Times the onebox's side of `quorin git diff --create`: the form body of
// differential.creatediff with the change records quorin builds for a
// review range, decoded and handled as the Conduit server does, and the
// differential.querydiffs of the stored diff. In process, without HTTP.
//
// Usage: creatediff_bench REPO BASE [RUNS]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/form.h"
#include "onebox/state.h"
#include "quorin/review/change_records.h"
#include "quorin/review/git_exec.h"
#include "quorin/util/strings.h"
#include "support/records_bench.h"

namespace {

// The records quorin sends for REPO's BASE..HEAD, as JSON text.
std::string ChangesOf(const std::string& repo, const std::string& base,
                      const std::string& home) {
  bench::RealSeams real(repo, home);
  quorin::Seams& seams = real.seams;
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
  if (quorin::Error err = bench::WriteLogin(home.string())) {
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
    create_times.push_back(bench::Seconds([&] {
      onebox::conduit::Json answer =
          dispatcher.Handle("differential.creatediff",
                            onebox::conduit::ParseForm(body), "http://x");
      id = answer["result"]["diffid"].get<std::string>();
      // The server writes the answer out.
      answer.dump(-1, ' ', false,
                  onebox::conduit::Json::error_handler_t::replace);
    }));
    query_times.push_back(bench::Seconds([&] {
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
              bench::Median(create_times), bench::Best(create_times), runs);
  std::printf("querydiffs: %.4f s median, %.4f s best\n",
              bench::Median(query_times), bench::Best(query_times));
  return 0;
}

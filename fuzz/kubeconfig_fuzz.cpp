// The user's kubeconfig, read, merged with a cluster's client configuration
// and written back. The input is up to two files separated by a form feed
// (KUBECONFIG with two entries). Properties: after the merge, the merged
// view selects the new context and reaches the new server; every file
// written reads back as exactly what was written; no entry of another name
// is lost.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_seams.h"
#include "quorin/cluster/kubeconfig.h"
#include "quorin/util/yaml.h"

using namespace quorin;
using namespace quorin::cluster;
using nlohmann::json;

namespace {

// Names in the list `key` of every file, but `skip`.
std::multiset<std::string> Names(const std::vector<KubeFile>& files,
                                 const char* key, const std::string& skip) {
  std::multiset<std::string> names;
  for (const KubeFile& file : files) {
    auto list = file.doc.find(key);
    if (list == file.doc.end() || !list->is_array()) continue;
    for (const json& entry : *list) {
      std::string name = util::JsonToYaml(entry.value("name", json()));
      if (name != util::JsonToYaml(json(skip))) names.insert(name);
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzSeams seams_of_run;  // its HOME goes at exit
  fuzz::FuzzSeams* fake = &seams_of_run;
  const std::string dir = fake->home() + "/kube";
  fuzz::RemoveTree(dir);

  const std::string text = fuzz::AsText(data, size);
  const auto parts = fuzz::Fields(text, '\f', 2);
  std::vector<std::string> paths = {dir + "/a", dir + "/b"};
  if (text.find('\f') == std::string::npos) paths.pop_back();
  for (size_t i = 0; i < paths.size(); ++i) {
    // An empty second part stands for a file that does not exist.
    if (i == 0 || !parts[i].empty()) fuzz::WriteFixture(paths[i], parts[i]);
  }

  auto loaded = LoadKubeFiles(paths);
  if (!loaded.ok()) return 0;
  std::vector<KubeFile> files = std::move(loaded).value();
  (void)RestConfigFor(MergedKubeConfig(files), "fuzz");

  ClientConfig config;
  config.cluster_domain = "c1.k8s.example.test";
  config.ca_cert = "Y2E=";
  config.api_server_url = "https://c1.k8s.example.test:6443";
  config.cluster_user_name = "c1-user";
  config.user_token = "token";
  config.context_name = "c1-context";

  const auto clusters_before = Names(files, "clusters", config.cluster_domain);
  const auto users_before = Names(files, "users", config.cluster_user_name);
  const auto contexts_before = Names(files, "contexts", config.context_name);

  const std::set<size_t> changed = MergeClientConfig(files, config);
  FUZZ_CHECK(Names(files, "clusters", config.cluster_domain) == clusters_before,
             "clusters lost");
  FUZZ_CHECK(Names(files, "users", config.cluster_user_name) == users_before,
             "users lost");
  FUZZ_CHECK(Names(files, "contexts", config.context_name) == contexts_before,
             "contexts lost");

  const json merged = MergedKubeConfig(files);
  FUZZ_CHECK(merged["current-context"] == config.context_name,
             merged["current-context"].dump());
  auto rest = RestConfigFor(merged, config.context_name);
  FUZZ_CHECK(rest.ok(), ErrorText(rest.error()));
  FUZZ_CHECK(rest->server == config.api_server_url, rest->server);
  FUZZ_CHECK(rest->token == config.user_token, rest->token);

  Error written = WriteKubeFiles(files, changed);
  FUZZ_CHECK(!written, ErrorText(written));
  auto reread = LoadKubeFiles(paths);
  FUZZ_CHECK(reread.ok(), ErrorText(reread.error()));
  for (size_t i : changed) {
    const std::string want =
        util::JsonToYaml(NormalisedKubeConfig(files[i].doc));
    const std::string got = util::JsonToYaml(reread.value()[i].doc);
    FUZZ_CHECK(got == want, "wrote:\n" + want + "read back:\n" + got);
  }
  return 0;
}

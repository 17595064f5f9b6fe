#include "quorin/artifacts/docker_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorin/artifacts/storvik.h"
#include "quorin/artifacts/tool_file.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::artifacts {
namespace {

using Json = nlohmann::ordered_json;

// "auths" with its keys in ascending order; the other levels keep theirs.
Json SortedObject(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& key : keys) sorted[key] = object.at(key);
  return sorted;
}

}  // namespace

DockerLink DockerLinkFor(const login::Auth& auth) {
  return {util::Base64Encode(StorvikUser(auth) + ":" + StorvikPassword(auth)),
          auth.Email};
}

Result<std::string> PutDockerAuth(const std::string& text,
                                  const std::string& host,
                                  const DockerLink& link) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (util::TrimSpace(text).empty()) doc = nullptr;
  if (doc.is_discarded()) return MakeError("not valid JSON");
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return MakeError("not a JSON object");
  Json& auths = doc["auths"];
  if (auths.is_null()) auths = Json::object();
  if (!auths.is_object()) return MakeError("\"auths\" is not an object");
  auths[host] = Json{{"auth", link.auth}, {"email", link.email}};
  auths = SortedObject(auths);
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string DockerConfigPath(const Seams& seams) {
  return seams.home + "/.docker/config.json";
}

void ConfigDocker(Seams& seams, const login::Auth& auth) {
  const std::string path = DockerConfigPath(seams);
  Result<ToolFile> file = ReadToolFile(path);
  // The parse error is not shown: it may quote the file, which holds secrets.
  if (!file.ok()) term::Fatalln(seams, {kDockerDecodeFailed});
  Result<std::string> updated = PutDockerAuth(
      file->text, StorvikHostsFrom(*seams.environ).docker, DockerLinkFor(auth));
  if (!updated.ok()) term::Fatalln(seams, {kDockerDecodeFailed});
  if (Error err = WriteToolFile(file.value(), updated.value(), 0600)) {
    term::Fatalln(seams, {kDockerWriteFailed, ErrorText(err)});
  }
}

}  // namespace quorin::artifacts

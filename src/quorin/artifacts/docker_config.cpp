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

// Real Docker settings nest a few levels; the writer recurses, so a
// document nested beyond this is refused rather than written.
constexpr int kMostDepth = 100;

// `text` as JSON (discarded when it is not JSON), or an error when it nests
// too deeply.
Result<Json> ParseBounded(const std::string& text) {
  bool too_deep = false;
  Json::parser_callback_t bound = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > kMostDepth) too_deep = true;
    return !too_deep;
  };
  Json doc = Json::parse(text, bound, /*allow_exceptions=*/false);
  if (too_deep) {
    return MakeError("nested deeper than " + std::to_string(kMostDepth) +
                     " levels");
  }
  return doc;
}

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
  Result<Json> parsed = ParseBounded(text);
  if (!parsed.ok()) return parsed.error();
  Json doc = std::move(parsed).value();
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
  Pieces failure;
  {
    Result<ToolFile> file = ReadToolFile(seams, DockerConfigPath(seams));
    // The parse error is not shown: it may quote the file, which holds
    // secrets.
    Result<std::string> updated =
        file.ok()
            ? PutDockerAuth(file->text, StorvikHostsFrom(*seams.environ).docker,
                            DockerLinkFor(auth))
            : Result<std::string>(file.error());
    if (!updated.ok()) {
      failure = {kDockerDecodeFailed};
    } else if (Error err = WriteToolFile(file.value(), updated.value(), 0600)) {
      failure = {kDockerWriteFailed, ErrorText(err)};
    }
  }  // the file's lock goes before the process can end
  if (!failure.empty()) term::Fatalln(seams, failure);
}

}  // namespace quorin::artifacts

/*
 * Points docker at the Storvik registry by editing its JSON settings, either with the credentials
 * themselves or by way of a credential helper. ConfigDocker reads the file, and DockerHelperFor
 * chooses the branch from its text: an empty name leads to PutDockerAuth, another name to
 * StoreWithHelper and PutDockerHelperMark. These three document functions share LoadDocument,
 * which sets the shape they rely on. They work on strings alone, so the file changes only when a
 * branch ends in WriteToolFile.
 */
#include "quorin/artifacts/docker_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "quorin/artifacts/storvik.h"
#include "quorin/artifacts/tool_file.h"
#include "quorin/term/printer.h"
#include "quorin/util/program_lookup.h"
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
  // The library passes the number of containers around a value: the outermost object is at 0, and
  // an array inside 100 others is at 100, which is still allowed. Once the flag is set every later
  // call returns false too, so the rest is dropped instead of being built up.
  Json::parser_callback_t bound = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > kMostDepth) too_deep = true;
    return !too_deep;
  };
  Json doc = Json::parse(text, bound, /*allow_exceptions=*/false);
  // Tested before the caller sees the result, since a document cut by the bound may come back
  // discarded and would then be reported as invalid JSON.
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
  // An ordered_json object lists its keys as they were inserted, so adding them in sorted order is
  // what sorts the output: z.io, a.io becomes a.io, z.io.
  Json sorted = Json::object();
  for (const auto& key : keys) sorted[key] = object.at(key);
  return sorted;
}

}  // namespace

DockerLink DockerLinkFor(const login::Auth& auth) {
  // The first colon ends the user, so a password such as bearer:tok1 may hold colons but the user
  // may not.
  return {util::Base64Encode(StorvikUser(auth) + ":" + StorvikPassword(auth)),
          auth.Email};
}

namespace {

// The document as an object, its "auths" an object (started when absent).
Result<Json> LoadDocument(const std::string& text) {
  Result<Json> parsed = ParseBounded(text);
  if (!parsed.ok()) return parsed.error();
  Json doc = std::move(parsed).value();
  // Blank text parses as discarded, so it is turned into null before that test, and null then
  // becomes an empty object.
  if (util::TrimSpace(text).empty()) doc = nullptr;
  if (doc.is_discarded()) return MakeError("not valid JSON");
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return MakeError("not a JSON object");
  // Indexing adds a null member at the end when the key is absent, so absent and null take the
  // same path and existing keys keep their places.
  Json& auths = doc["auths"];
  if (auths.is_null()) auths = Json::object();
  if (!auths.is_object()) return MakeError("\"auths\" is not an object");
  return doc;
}

std::string PutEntry(Json doc, const std::string& host, Json entry) {
  Json& auths = doc["auths"];
  auths[host] = std::move(entry);
  auths = SortedObject(auths);
  // With replace, bytes that are not UTF-8, say in an email, are written as a replacement
  // character; the default handler would throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A helper may wait for someone to unlock a keychain, so its run needs a limit; the time-out
// message prints this value.
constexpr std::chrono::seconds kHelperTimeout{60};

// The helper's own words: it writes its reason on standard output.
std::string HelperReason(const ProcessResult& ran) {
  std::string reason = util::TrimSpace(ran.out + "\n" + ran.err);
  if (reason.empty()) reason = "no reason given";
  return reason;
}

// Runs `docker-credential-<helper> store`; the failure's text, or empty.
std::string StoreWithHelper(Seams& seams, const std::string& helper,
                            const std::string& config_path,
                            const std::string& host, const login::Auth& auth) {
  const std::string program = "docker-credential-" + helper;
  const std::string named_by = "the credential helper " + program + " that " +
                               config_path + " names for " + host;
  std::optional<std::string> found =
      util::LookPath(*seams.environ, *seams.files, program);
  if (!found) {
    return named_by +
           " is not installed (not found in PATH); install it, or remove "
           "the helper from that file so docker reads \"auths\", then run "
           "`quorin config docker` again";
  }
  ProcessRequest request;
  request.argv = {*found, "store"};
  // The secret goes through standard input, as the helper protocol wants, and not in argv, which a
  // process listing can show.
  request.input =
      DockerHelperInput(host, StorvikUser(auth), StorvikPassword(auth));
  request.timeout = kHelperTimeout;
  ProcessResult ran = seams.processes->Run(request);
  // Start errors and time-outs are tested before the status, so a run that did not finish is not
  // judged by its exit code.
  if (ran.error) {
    return named_by + " could not be started: " + ErrorText(ran.error);
  }
  if (ran.timed_out) {
    return named_by + " did not answer within " +
           std::to_string(kHelperTimeout.count()) +
           " seconds (a locked keychain?); unlock it and run `quorin config "
           "docker` again";
  }
  if (ran.status != 0) {
    return named_by + " refused to store the credentials (exit status " +
           std::to_string(ran.status) + "): " + HelperReason(ran) +
           "; check it with `docker login " + host + "`";
  }
  return "";
}

}  // namespace

Result<std::string> PutDockerAuth(const std::string& text,
                                  const std::string& host,
                                  const DockerLink& link) {
  Result<Json> doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  return PutEntry(std::move(doc).value(), host,
                  Json{{"auth", link.auth}, {"email", link.email}});
}

Result<std::string> DockerHelperFor(const std::string& text,
                                    const std::string& host) {
  Result<Json> loaded = LoadDocument(text);
  // A malformed "auths" fails here as well, even when a helper is named: both branches have to
  // rewrite that object.
  if (!loaded.ok()) return loaded.error();
  const Json& doc = loaded.value();
  // Docker takes these as strings; anything else it would refuse to load.
  auto helpers = doc.find("credHelpers");
  if (helpers != doc.end() && !helpers->is_null()) {
    if (!helpers->is_object()) {
      return MakeError("\"credHelpers\" is not an object");
    }
    auto named = helpers->find(host);
    // An entry for the host decides even when it is the empty string: with "credsStore" desktop
    // and an empty name here, the result is empty and not desktop.
    if (named != helpers->end()) {
      if (!named->is_string()) {
        return MakeError("\"credHelpers\" entry is not a string");
      }
      return named->get<std::string>();
    }
  }
  auto store = doc.find("credsStore");
  if (store == doc.end() || store->is_null()) return std::string();
  if (!store->is_string()) return MakeError("\"credsStore\" is not a string");
  return store->get<std::string>();
}

Result<std::string> PutDockerHelperMark(const std::string& text,
                                        const std::string& host) {
  Result<Json> doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  return PutEntry(std::move(doc).value(), host, Json::object());
}

std::string DockerHelperInput(const std::string& host, const std::string& user,
                              const std::string& secret) {
  Json input = {{"ServerURL", host}, {"Username", user}, {"Secret", secret}};
  return input.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DockerConfigPath(const Seams& seams) {
  return seams.home + "/.docker/config.json";
}

void ConfigDocker(Seams& seams, const login::Auth& auth) {
  Pieces failure;
  {
    const std::string path = DockerConfigPath(seams);
    const std::string host = StorvikHostsFrom(*seams.environ).docker;
    Result<ToolFile> file = ReadToolFile(seams, path);
    // The parse error is not shown: it may quote the file, which holds
    // secrets.
    Result<std::string> helper = file.ok() ? DockerHelperFor(file->text, host)
                                           : Result<std::string>(file.error());
    if (!helper.ok()) {
      failure = {kDockerDecodeFailed};
    } else if (helper->empty()) {
      Result<std::string> updated =
          PutDockerAuth(file->text, host, DockerLinkFor(auth));
      if (!updated.ok()) {
        failure = {kDockerDecodeFailed};
      } else if (Error err =
                     WriteToolFile(file.value(), updated.value(), 0600)) {
        failure = {kDockerWriteFailed, ErrorText(err)};
      }
    } else {
      // With a helper docker never reads "auths": an entry there would be
      // ignored while pulls fail for want of credentials.
      std::string refused =
          StoreWithHelper(seams, helper.value(), path, host, auth);
      // The mark is only prepared here. It is written once the helper has accepted the
      // credentials, so a refusal leaves the file with the entry it had.
      Result<std::string> marked = PutDockerHelperMark(file->text, host);
      if (!refused.empty()) {
        failure = {kDockerWriteFailed, refused};
      } else if (!marked.ok()) {
        failure = {kDockerDecodeFailed};
      } else if (Error err =
                     WriteToolFile(file.value(), marked.value(), 0600)) {
        failure = {kDockerWriteFailed, ErrorText(err)};
      }
    }
  }  // the file's lock goes before the process can end
  if (!failure.empty()) term::Fatalln(seams, failure);
}

}  // namespace quorin::artifacts

#include "quorin/release/release_store.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "quorin/diag/log.h"
#include "quorin/login/store.h"
#include "quorin/release/version_order.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::release {
namespace {

using settings::Setting;

// Whether a JSON number is whole seconds an int64 holds.
bool FitsSeconds(const nlohmann::json& number) {
  if (number.is_number_unsigned()) {
    return number.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (number.is_number_integer()) return true;
  const double seconds = number.get<double>();
  // 2^63 is the first double past the range; the lowest is exact.
  return std::isfinite(seconds) && std::trunc(seconds) == seconds &&
         seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0;
}

bool UsesDevelopmentStore(const login::Environment& env) {
  return env.String() == "dev" || env.String() == "boxdev";
}

std::string Base(const Environ& environ, Setting setting) {
  std::string base = settings::Get(environ, setting);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::chrono::milliseconds CheckTimeout(const Environ& environ) {
  try {
    long ms =
        std::stol(settings::Get(environ, Setting::RELEASE_CHECK_TIMEOUT_MS));
    if (ms > 0) return std::chrono::milliseconds(ms);
  } catch (const std::exception&) {
  }
  return std::chrono::milliseconds(3000);
}

}  // namespace

std::string IndexURL(const Environ& environ, const login::Environment& env) {
  return Base(environ, Setting::RELEASE_STORAGE_URL) +
         (UsesDevelopmentStore(env) ? "/velmora-dev" : "/velmora-cdn") +
         "/binaries/quorin/versions.json";
}

std::string ExecutableURL(const Environ& environ, const login::Environment& env,
                          const std::string& version, std::string os,
                          std::string arch) {
  if (os.empty() || arch.empty()) {
    os = "windows";
    arch = "386";
  }
  const std::string suffix = util::EqualFold(os, "windows") ? ".exe" : "";
  const std::string file =
      "/binaries/quorin/" + version + "/quorin-" + os + "-" + arch + suffix;
  if (UsesDevelopmentStore(env)) {
    return Base(environ, Setting::RELEASE_STORAGE_URL) + "/velmora-dev" + file;
  }
  return Base(environ, Setting::RELEASE_CDN_URL) + file;
}

Result<LatestRelease> NewestRelease(const std::string& index_json,
                                    const std::string& current,
                                    const std::string& source) {
  using nlohmann::json;
  // What failed, where it came from, and why: a raw parser message alone
  // does not tell the user it was the release index.
  const std::string index_name =
      source.empty() ? "the release index" : "the release index " + source;
  json index;
  try {
    index = json::parse(index_json);
  } catch (const json::exception& e) {
    return MakeError("cannot read " + index_name + ": " + e.what());
  }
  if (!index.is_object())
    return MakeError("cannot read " + index_name + ": not a JSON object");
  std::optional<SemVer> best = ParseVersion(current);
  if (!best) return MakeError("Invalid Semantic Version: " + current);
  LatestRelease latest;
  for (const auto& [key, value] : index.items()) {
    std::optional<SemVer> version = ParseVersion(key);
    if (!version) {
      return MakeError("cannot read " + index_name + ": key \"" + key +
                       "\" is not a version");
    }
    if (CompareVersions(*version, *best) <= 0) continue;
    try {
      VersionInfo info;
      if (value.contains("release_date") && !value["release_date"].is_null()) {
        const json& date = value["release_date"];
        // A number past what a time holds has no value here; converting it
        // would be undefined.
        if (date.is_number() && !FitsSeconds(date)) {
          return MakeError("cannot read " + index_name + ": entry " + key +
                           ": release_date " + date.dump() + " is not a time");
        }
        info.ReleaseDate = date.get<std::int64_t>();
      }
      if (value.contains("changesets") && !value["changesets"].is_null()) {
        info.Changesets = value["changesets"].get<std::vector<std::string>>();
      }
      latest = {key, std::move(info)};
      best = version;
    } catch (const json::exception& e) {
      return MakeError("cannot read " + index_name + ": entry " + key + ": " +
                       e.what());
    }
  }
  return latest;
}

Result<LatestRelease> latestVersion(Seams& seams, const login::Auth& auth) {
  HttpRequest request;
  request.url = IndexURL(*seams.environ, auth.Env);
  // A dead or slow network must not hold every command.
  request.timeout = CheckTimeout(*seams.environ);
  request.connect_timeout =
      std::min(request.timeout, std::chrono::milliseconds(1500));
  HttpResponse response = seams.http->Send(request);
  // An error page (a store without an index yet, a CDN fault) is no index:
  // reading it as one would stop every command.
  if (response.error || response.status < 200 || response.status > 299)
    return LatestRelease{};
  std::string current = CurrentBuild().version;
  if (current.empty()) current = "0.0";
  return NewestRelease(response.body, current, request.url);
}

void UpgradeNudge(Seams& seams) {
  std::string current = CurrentBuild().version;
  if (current.empty()) current = "0.0";
  Result<LatestRelease> found =
      latestVersion(seams, login::GetAuthOrAnon(seams).first);
  if (!found.ok()) {
    // A portal's page or a damaged index must not stop the command the
    // user asked for; `upgrade` reports it.
    diag::log::Error({"release check: ", found.error()->Text()});
    return;
  }
  const LatestRelease& latest = found.value();
  if (latest.version.empty()) return;
  term::Println(
      seams, {"Update available:", latest.version, "(current:", current, ")"});
  term::Println(seams, {"Run \"quorin upgrade\" to update"});
}

}  // namespace quorin::release

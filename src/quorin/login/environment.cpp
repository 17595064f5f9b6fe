/*
 * Answers questions about a deployment by comparing its name with fixed lists, and works out which
 * deployment the host belongs to. FromHost cleans up the environment variable and passes it to
 * FromString, with InCluster supplying the default for names that are not known.
 */
#include "quorin/login/environment.h"

#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::login {
namespace {

// The match is exact and case-sensitive, so "Prod" is not "prod"; FromHost lower-cases its input
// for this reason.
bool OneOf(const std::string& v, std::initializer_list<const char*> values) {
  for (const char* candidate : values) {
    if (v == candidate) return true;
  }
  return false;
}

}  // namespace

bool Environment::IsPublic() const { return OneOf(value_, {"prod", "onebox"}); }

bool Environment::IsHosted() const {
  return OneOf(value_, {"qa", "dev", "prod"});
}

bool Environment::DebugEnabled() const {
  return OneOf(value_, {"qa", "dev", "boxdev"});
}

bool Environment::DevMode() const { return OneOf(value_, {"dev", "boxdev"}); }

Result<std::string> Environment::APIServer(const Environ& environ) const {
  using settings::Setting;
  std::string host;
  if (value_ == "qa") {
    host = settings::Get(environ, Setting::QA_API_HOST);
  } else if (value_ == "prod") {
    host = settings::Get(environ, Setting::PROD_API_HOST);
  } else {
    return MakeError("apiserver unknown for env " + value_);
  }
  return "https://" + host + ":" + std::to_string(kApiServerPort);
}

Environment FromString(std::string_view text, bool in_cluster) {
  std::string value(text);
  if (OneOf(value, {"prod", "qa", "dev", "onebox", "boxdev"})) {
    return Environment(value);
  }
  return Environment(in_cluster ? "prod" : "dev");
}

// All three signs are required, and a variable set to an empty string counts as unset.
bool InCluster(const Environ& environ, const FileProbe& files) {
  return !environ.GetOr("KUBERNETES_SERVICE_HOST").empty() &&
         !environ.GetOr("KUBERNETES_SERVICE_PORT").empty() &&
         files.ExistsNotDir(kServiceAccountTokenPath);
}

// An unset variable arrives as "", which is no known name, so the cluster check then decides
// between "prod" and "dev".
Environment FromHost(const Environ& environ, const FileProbe& files) {
  return FromString(
      util::ToLower(util::TrimSpace(environ.GetOr("VELMORA_ENV"))),
      InCluster(environ, files));
}

}  // namespace quorin::login

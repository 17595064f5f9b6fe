#pragma once

// The deployment a login belongs to: "prod", "qa", "dev", "onebox" or
// "boxdev". Other stored values are carried as they are; every predicate
// answers false for them.

#include <string>
#include <string_view>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::login {

inline constexpr const char* kServiceAccountTokenPath =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr int kApiServerPort = 3443;

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  bool IsPublic() const;
  bool IsHosted() const;
  bool DebugEnabled() const;
  bool DevMode() const;
  // "https://<host>:3443" for "prod" and "qa"; an error for the others.
  Result<std::string> APIServer(const Environ& environ) const;

  bool operator==(const Environment& other) const {
    return value_ == other.value_;
  }
  bool operator!=(const Environment& other) const { return !(*this == other); }

 private:
  std::string value_;
};

// A known value maps to itself; anything else to "prod" inside a Kubernetes
// cluster and "dev" elsewhere.
Environment FromString(std::string_view text, bool in_cluster);
bool InCluster(const Environ& environ, const FileProbe& files);
// VELMORA_ENV, trimmed and lower-cased.
Environment FromHost(const Environ& environ, const FileProbe& files);

}  // namespace quorin::login

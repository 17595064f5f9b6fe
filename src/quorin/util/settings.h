#pragma once

#include <chrono>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::settings {

// Addresses and identifiers of the maker's and outside services. Each has a
// build-time default and can be overridden at run time by VELMORA_<NAME>.
#define QUORIN_SETTINGS(X)       \
  X(PROD_API_HOST)               \
  X(QA_API_HOST)                 \
  X(PROD_PUBLIC_DOMAIN)          \
  X(GA_KEY)                      \
  X(GA_CLIENT_ID)                \
  X(GA_ENDPOINT)                 \
  X(STORVIK_DOCKER_HOST)         \
  X(STORVIK_MAVEN_HOST)          \
  X(STORVIK_NPM_HOST)            \
  X(STORVIK_COMPOSER_URL)        \
  X(ANALYTICS_TIMEOUT_MS)        \
  X(FILE_LOCK_TIMEOUT_MS)        \
  X(PROD_CLUSTER_DOMAIN)         \
  X(PROD_TEAM_DOMAIN)            \
  X(QA_CLUSTER_DOMAIN)           \
  X(QA_PUBLIC_DOMAIN)            \
  X(QA_TEAM_DOMAIN)              \
  X(RELEASE_STORAGE_URL)         \
  X(RELEASE_CDN_URL)             \
  X(RELEASE_CHECK_TIMEOUT_MS)    \
  X(CONDUIT_CONNECT_TIMEOUT_MS)  \
  X(HTTP_LOW_SPEED_LIMIT)        \
  X(HTTP_LOW_SPEED_TIME_S)       \
  X(HTTP_SMALL_CALL_TIMEOUT_MS)  \
  X(GRPC_CALL_TIMEOUT_MS)        \
  X(GCE_OAUTH_CLIENT_ID)         \
  X(GCE_OAUTH_CLIENT_SECRET)     \
  X(GOOGLE_AUTH_URL)             \
  X(GOOGLE_TOKEN_URL)            \
  X(GOOGLE_RESOURCE_MANAGER_URL) \
  X(GOOGLE_IAM_URL)              \
  X(GOOGLE_CONSOLE_URL)          \
  X(GCE_CALLBACK_TIMEOUT_S)      \
  X(AZURE_TENANT_ID)             \
  X(AZURE_CLIENT_ID)             \
  X(AZURE_LOGIN_URL)             \
  X(AZURE_MANAGEMENT_URL)        \
  X(AZURE_MANAGEMENT_SCOPE)      \
  X(AZURE_GRAPH_URL)             \
  X(AZURE_GRAPH_SCOPE)           \
  X(AZURE_ROLE_RETRY_LIMIT_S)    \
  X(CLOUD_API_TIMEOUT_MS)        \
  X(GIT_NETWORK_TIMEOUT_S)

enum class Setting {
#define QUORIN_SETTING_ENUM(name) name,
  QUORIN_SETTINGS(QUORIN_SETTING_ENUM)
#undef QUORIN_SETTING_ENUM
};

// The run-time value: VELMORA_<NAME> when set, else the build-time default.
std::string Get(const Environ& environ, Setting setting);
// "VELMORA_<NAME>".
std::string VariableName(Setting setting);
std::string Default(Setting setting);
// A positive whole number setting; the build-time default when the value is
// not one.
long long GetPositive(const Environ& environ, Setting setting);

// How long a change of a user file waits for another run holding its lock.
std::chrono::milliseconds FileLockWait(const Environ& environ);

}  // namespace quorin::settings

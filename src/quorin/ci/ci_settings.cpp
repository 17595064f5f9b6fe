/*
 * Looks up an installer setting in two layers: the VELMORA_ variable of the given environment if
 * it is there, else a default compiled in from build_settings.h. A CiSetting value is used
 * unchecked as the index of its row in kEntries, so the enum and the table must be changed
 * together. SettingInt builds on Setting and falls back to the default a second time when the text
 * found is no usable number.
 */
#include "quorin/ci/ci_settings.h"

#include <cstdlib>

#include "quorin/build_settings.h"

namespace quorin::ci {
namespace {

struct Entry {
  const char* name;
  const char* default_value;
};

// In the order of CiSetting.
constexpr Entry kEntries[] = {
    {"ECHO_SERVICE_URL", QUORIN_DEFAULT_ECHO_SERVICE_URL},
    {"ECHO_TIMEOUT_MS", QUORIN_DEFAULT_ECHO_TIMEOUT_MS},
    {"KEY_STORE_PASSWORD", QUORIN_DEFAULT_KEY_STORE_PASSWORD},
    {"CI_CA_COMMON_NAME", QUORIN_DEFAULT_CI_CA_COMMON_NAME},
    {"CI_SELF_SIGNED_NAME", QUORIN_DEFAULT_CI_SELF_SIGNED_NAME},
    {"LETSENCRYPT_URL", QUORIN_DEFAULT_LETSENCRYPT_URL},
    {"LETSENCRYPT_STAGING_URL", QUORIN_DEFAULT_LETSENCRYPT_STAGING_URL},
    {"CI_CERT_FETCH_TIMEOUT_MS", QUORIN_DEFAULT_CI_CERT_FETCH_TIMEOUT_MS},
    {"SALTSTACK_REPO_HOST", QUORIN_DEFAULT_SALTSTACK_REPO_HOST},
    {"GOOGLE_APT_HOST", QUORIN_DEFAULT_GOOGLE_APT_HOST},
    {"ACME_HTTP01_LISTEN", QUORIN_DEFAULT_ACME_HTTP01_LISTEN},
    {"ACME_TIMEOUT_MS", QUORIN_DEFAULT_ACME_TIMEOUT_MS},
    {"ACME_POLL_ATTEMPTS", QUORIN_DEFAULT_ACME_POLL_ATTEMPTS},
    {"CI_RELEASE_CDN_URL", QUORIN_DEFAULT_CI_RELEASE_CDN_URL},
    {"CI_DEV_BUCKET_URL", QUORIN_DEFAULT_CI_DEV_BUCKET_URL},
    {"CI_SALT_SHA1", QUORIN_DEFAULT_CI_SALT_SHA1},
    {"CI_JENKINS_SHA1", QUORIN_DEFAULT_CI_JENKINS_SHA1},
    {"CI_PASSWORD_WAIT_S", QUORIN_DEFAULT_CI_PASSWORD_WAIT_S},
};

const Entry& EntryOf(CiSetting setting) {
  return kEntries[static_cast<int>(setting)];
}

}  // namespace

std::string SettingVariable(CiSetting setting) {
  return std::string("VELMORA_") + EntryOf(setting).name;
}

std::string Setting(const Environ& environ, CiSetting setting) {
  if (auto value = environ.Get(SettingVariable(setting))) return *value;
  return EntryOf(setting).default_value;
}

long SettingInt(const Environ& environ, CiSetting setting) {
  const std::string text = Setting(environ, setting);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "250" gives 250, while "250ms" stops at the m and "0" and
  // "-5" fail the last test, so those three give the default. The test for an empty text is needed
  // because strtol leaves end at the terminating zero there too.
  if (!text.empty() && *end == '\0' && value > 0) return value;
  return std::strtol(EntryOf(setting).default_value, nullptr, 10);
}

}  // namespace quorin::ci

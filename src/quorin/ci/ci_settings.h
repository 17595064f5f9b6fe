#pragma once

// Settings of the CI installer: build-time defaults (cmake/Settings.cmake),
// each overridable at run time by VELMORA_<NAME> like the program's other
// settings.

#include <string>

#include "quorin/util/seams.h"

namespace quorin::ci {

enum class CiSetting {
  kEchoServiceUrl,         // ECHO_SERVICE_URL
  kEchoTimeoutMs,          // ECHO_TIMEOUT_MS
  kKeyStorePassword,       // KEY_STORE_PASSWORD
  kCaCommonName,           // CI_CA_COMMON_NAME
  kSelfSignedName,         // CI_SELF_SIGNED_NAME
  kLetsEncryptUrl,         // LETSENCRYPT_URL
  kLetsEncryptStagingUrl,  // LETSENCRYPT_STAGING_URL
  kCertFetchTimeoutMs,     // CI_CERT_FETCH_TIMEOUT_MS
  kSaltstackRepoHost,      // SALTSTACK_REPO_HOST
  kGoogleAptHost,          // GOOGLE_APT_HOST
};

std::string Setting(const Environ& environ, CiSetting setting);
// The setting as a positive number; its default when the text is not one.
long SettingInt(const Environ& environ, CiSetting setting);
std::string SettingVariable(CiSetting setting);

}  // namespace quorin::ci

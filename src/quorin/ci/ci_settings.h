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
  kAcmeHttp01Listen,       // ACME_HTTP01_LISTEN
  kAcmeTimeoutMs,          // ACME_TIMEOUT_MS
  kAcmePollAttempts,       // ACME_POLL_ATTEMPTS
  kReleaseCdnUrl,          // CI_RELEASE_CDN_URL
  kDevBucketUrl,           // CI_DEV_BUCKET_URL
  kSaltSha1,               // CI_SALT_SHA1
  kJenkinsSha1,            // CI_JENKINS_SHA1
  kPasswordWaitS,          // CI_PASSWORD_WAIT_S
};

std::string Setting(const Environ& environ, CiSetting setting);
// The setting as a positive number; its default when the text is not one.
long SettingInt(const Environ& environ, CiSetting setting);
std::string SettingVariable(CiSetting setting);

}  // namespace quorin::ci

#pragma once

// The Azure credential flow: the user signs in with the device code, the
// flow takes the first tenant and subscription the account sees, creates an
// application with a service-generated secret and its service principal
// (Microsoft Graph), gives the principal the Contributor role on the
// subscription (Resource Manager), and returns the four values the platform
// needs.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quorin/credential/cloud_http.h"
#include "quorin/credential/ini.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::credential {

inline constexpr const char* kRetrieveTokenFailed = "Failed to retrieve token:";
inline constexpr const char* kNoContributorRole =
    "Can't find Contributor role.";

struct AzureSettings {
  std::string tenant;  // where the sign-in starts
  std::string client_id;
  std::string login_url;
  std::string management_url;
  std::string management_scope;
  std::string graph_url;
  std::string graph_scope;
  std::chrono::seconds role_retry_limit{300};
};

AzureSettings AzureSettingsFrom(const Environ& environ);

// Waits; the real one sleeps, tests count.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct AzureTokens {
  std::string access_token;
  std::string refresh_token;
};

struct DeviceCode {
  std::string device_code;
  std::string message;  // what the user is to do, from the service
  std::chrono::seconds expires_in{900};
  std::chrono::seconds interval{5};
};

struct AzureApplication {
  std::string object_id;
  std::string app_id;
};

// Retries `attempt` while it asks for it, waiting 500 ms growing by half
// after each try (at most 60 s, each wait drawn between half and one and a
// half times that), until the waits would pass `limit`. Returns the last
// attempt's error (nullptr on success).
struct AttemptResult {
  Error error;
  bool retry = false;
};
Error RetryWithBackoff(const Sleeper& sleep, std::chrono::milliseconds limit,
                       const std::function<AttemptResult()>& attempt);

// A random version-4 UUID in its 36-character text form.
std::string NewUuidV4();

// For an error that says the tenant has not consented to the client
// (AADSTS65001, or AADSTS90094 where only an administrator may consent):
// what an administrator must grant, the admin-consent address of the client
// in `tenant`, and what to run afterwards. Empty for any other error.
std::string AdminConsentAdvice(const AzureSettings& azure,
                               const std::string& tenant,
                               const std::string& credential_name,
                               const std::string& error_text);

// "2026-12-15T08:00:00Z".
std::string IsoUtc(std::chrono::system_clock::time_point t);

class AzureCloud {
 public:
  AzureCloud(Seams& seams, AzureSettings settings, Sleeper sleep);

  Result<DeviceCode> StartDeviceCode();
  // Polls the token endpoint as the device grant prescribes.
  Result<AzureTokens> PollDeviceToken(const DeviceCode& code);
  // A token for `scope` in `tenant` from a refresh token.
  Result<AzureTokens> Refresh(const std::string& tenant,
                              const std::string& refresh_token,
                              const std::string& scope);

  Result<std::vector<std::string>> ListTenants(const std::string& token);
  Result<std::vector<std::string>> ListSubscriptions(const std::string& token);

  Result<AzureApplication> CreateApplication(const std::string& token,
                                             const std::string& name);
  // The service-generated secret of a new password valid for 8760 hours.
  Result<std::string> AddPassword(const std::string& token,
                                  const std::string& object_id);
  Result<std::string> CreateServicePrincipal(const std::string& token,
                                             const std::string& app_id);
  // The id of the first role definition named Contributor; "" if none.
  Result<std::string> ContributorRole(const std::string& token,
                                      const std::string& subscription);
  Error AssignRole(const std::string& token, const std::string& subscription,
                   const std::string& role_id, const std::string& principal_id);

 private:
  // Every item of `field` over all pages of an ARM list, following nextLink
  // only within the Resource Manager endpoint (it carries the token).
  Result<std::vector<std::string>> ListArm(const std::string& token,
                                           const std::string& url,
                                           const char* what, const char* field);
  Result<AzureTokens> TokenReply(const Result<ApiReply>& reply,
                                 const std::string& what);

  Seams& seams_;
  AzureSettings settings_;
  Sleeper sleep_;
  CloudApi login_;
  CloudApi arm_;
  CloudApi graph_;
};

// Runs the whole flow for credential `name` and returns the credential data;
// ends the process on any failure.
CredentialMap RunAzureFlow(Seams& seams, const std::string& name,
                           const Sleeper& sleep);

}  // namespace quorin::credential

#pragma once

// The Google Compute Engine credential flow: the user signs in to Google in
// the browser (authorization code with PKCE, redirected to a loopback
// listener), picks a project, and gets a "quorin" service account there with
// a new key, whose key file becomes the credential's data.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorin/credential/cloud_http.h"
#include "quorin/credential/ini.h"
#include "quorin/credential/loopback_callback.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::credential {

inline constexpr const char* kCallbackListening =
    "Oauth2 callback receiver listening on";
inline constexpr const char* kAuthorizationUrl = "Auhtorization code URL:";
inline constexpr const char* kNoGoogleProject =
    "No Google cloud project exists. Please create new Google Cloud project "
    "from web console: ";
inline constexpr const char* kGceServiceAccountId = "quorin";

struct GoogleSettings {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::string resource_manager_url;
  std::string iam_url;
  std::string console_url;
  int callback_timeout_s = 300;
};

GoogleSettings GoogleSettingsFrom(const Environ& environ);

// What the browser brought back to the callback listener.
struct GoogleSignIn {
  std::string code;
  std::string error;  // the provider's refusal, e.g. access_denied
};

// Decides one request to the callback listener. Only a request carrying this
// run's `state` ends the wait (with a code or a refusal); a wrong state is
// refused, anything else (an icon, a stray path) is answered empty.
CallbackReply HandleGauthCallback(const CallbackRequest& request,
                                  const std::string& state,
                                  std::optional<GoogleSignIn>* result);

struct GoogleProject {
  std::string id;
  std::string name;  // display name; the id when it has none
};

// Google's APIs as the flow uses them, with the signed-in bearer token.
class GoogleCloud {
 public:
  GoogleCloud(Seams& seams, GoogleSettings settings);

  // Exchanges the code (with the PKCE verifier) for an access token.
  Result<std::string> ExchangeCode(const std::string& code,
                                   const std::string& verifier,
                                   const std::string& redirect_uri);
  // Every page of projects.list.
  Result<std::vector<GoogleProject>> ListProjects();
  // The "quorin" account of the project, created when the project has none;
  // returns its resource name.
  Result<std::string> EnsureServiceAccount(const std::string& project_id);
  // A new key of the account; the decoded key file's fields.
  Result<CredentialMap> CreateKey(const std::string& account_name,
                                  const std::string& project_id);

 private:
  GoogleSettings settings_;
  CloudApi auth_;
  CloudApi projects_;
  CloudApi iam_;
};

std::string ServiceAccountEmail(const std::string& project_id);
std::string ServiceAccountName(const std::string& project_id);

// The key file's fields out of a keys.create reply body.
Result<CredentialMap> DecodeKeyFile(const nlohmann::json& key);

// Runs the whole flow at the terminal and returns the credential data; ends
// the process on any failure.
CredentialMap RunGceFlow(Seams& seams);

}  // namespace quorin::credential

/*
 * Signs a user in to Azure with a device code and sets up an application with access to one
 * subscription, returned as a credential map. RunAzureFlow drives the steps in a fixed order,
 * since each needs what earlier ones produced: the sign-in tokens find the tenant, a refresh for
 * that tenant gives a management token and another a Graph token, and the new application's ids
 * lead to its secret, service principal and role. AzureCloud keeps one client per service, and its
 * Resource Manager and Graph methods set their bearer token first. Steps that depend on freshly
 * created objects go through RetryWithBackoff.
 */
#include "quorin/credential/azure_flow.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "quorin/term/printer.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::credential {
namespace {

using settings::Setting;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Resource Manager versions its parts separately: this one goes with the tenant and subscription
// lists, the next one with role definitions and role assignments.
constexpr const char* kArmApiVersion = "2022-12-01";
constexpr const char* kAuthorizationApiVersion = "2022-04-01";
// OData filter, percent-encoded with %20 for blanks (not '+').
constexpr const char* kContributorFilter = "roleName%20eq%20%27Contributor%27";
// 8760 hours are 365 days; AddPassword counts them from the moment of its call.
constexpr auto kPasswordLifetime = std::chrono::hours(8760);

// A body that is no object, a missing key and a value that is no string all give "", so callers
// need a single empty() check before they use a field.
std::string Str(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes both 900 and "900", as a duration may be sent as a number or as text. Anything else, such
// as 5.5 or a word, gives the fallback.
seconds Seconds(const nlohmann::json& object, const char* key,
                seconds fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  const nlohmann::json& v = object[key];
  if (v.is_number_integer()) return seconds(v.get<long long>());
  if (v.is_string()) {
    try {
      return seconds(std::stoll(v.get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Reads two shapes of error body: {"error": "authorization_pending"} from the sign-in service and
// {"error": {"code": "PrincipalNotFound"}} from Resource Manager. An unknown shape gives "", which
// matches none of the codes the callers look for.
std::string ErrorCode(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("error")) return "";
  const nlohmann::json& error = body["error"];
  if (error.is_string()) return error.get<std::string>();
  return Str(error, "code");
}

// Divides 32 random bits by 2^32, so the result lies in [0, 1) and never reaches 1. The fallback
// of 0.5 is the midpoint, with which RetryWithBackoff waits exactly its nominal time.
double RandomUnit() {
  unsigned int bits = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) {
    return 0.5;  // jitter only spreads retries; its loss is harmless
  }
  return static_cast<double>(bits) / 4294967296.0;
}

// Only 429 and the 5xx statuses count as passing trouble. Other refusals are final here; callers
// that expect some of them to pass add their own condition.
bool Retryable(const Result<ApiReply>& reply) {
  if (!reply.ok()) return true;  // transport failure
  return reply->status == 429 || reply->status >= 500;
}

}  // namespace

AzureSettings AzureSettingsFrom(const Environ& environ) {
  AzureSettings s;
  s.tenant = settings::Get(environ, Setting::AZURE_TENANT_ID);
  s.client_id = settings::Get(environ, Setting::AZURE_CLIENT_ID);
  s.login_url = settings::Get(environ, Setting::AZURE_LOGIN_URL);
  s.management_url = settings::Get(environ, Setting::AZURE_MANAGEMENT_URL);
  s.management_scope = settings::Get(environ, Setting::AZURE_MANAGEMENT_SCOPE);
  s.graph_url = settings::Get(environ, Setting::AZURE_GRAPH_URL);
  s.graph_scope = settings::Get(environ, Setting::AZURE_GRAPH_SCOPE);
  // A limit that is no number or is negative leaves the default of AzureSettings in place. Zero is
  // accepted and means a single attempt, because the first wait already exceeds it.
  try {
    long long limit =
        std::stoll(settings::Get(environ, Setting::AZURE_ROLE_RETRY_LIMIT_S));
    if (limit >= 0) s.role_retry_limit = seconds(limit);
  } catch (const std::exception&) {
  }
  return s;
}

// Calls attempt at least once and goes on until it succeeds, reports a final error or uses up the
// limit. The limit counts the waits and not the time spent inside the attempts, so the whole call
// can last longer.
Error RetryWithBackoff(const Sleeper& sleep, milliseconds limit,
                       const std::function<AttemptResult()>& attempt) {
  double nominal_ms = 500;
  milliseconds waited{0};
  for (;;) {
    AttemptResult result = attempt();
    if (!result.error || !result.retry) return result.error;
    // The random factor lies between 0.5 and 1.5, so the first wait is 250 to 750 ms and the
    // second 375 to 1125 ms. Clients that failed together thus do not return together.
    milliseconds wait{
        static_cast<long long>(nominal_ms * (0.5 + RandomUnit()))};
    // Checked before sleeping, so the waits never add up to more than the limit. The caller gets
    // the error of the last attempt, which says more than a timeout would.
    if (waited + wait > limit) return result.error;
    sleep(wait);
    waited += wait;
    // The nominal wait grows by half each time, 500, 750, 1125 ms and so on up to one minute. The
    // random factor comes on top of that cap, so a single wait can come close to 90 seconds.
    nominal_ms = std::min(nominal_ms * 1.5, 60000.0);
  }
}

std::string NewUuidV4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Unlike RandomUnit there is no fallback: an identifier has to be unique, so without random
    // bytes none is made.
    throw std::runtime_error("the system's random source failed");
  }
  // Sets the version digit to 4 and keeps the lower four bits: 0xa7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the standard UUID variant: 0xff becomes 0xbf. The fourth group
  // therefore starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hexadecimal digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                "%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Gives whole seconds, as in 1970-01-01T00:00:00Z for the epoch. The literal Z is right only
// because gmtime_r yields UTC; a local time conversion here would shift the password's dates.
std::string IsoUtc(std::chrono::system_clock::time_point t) {
  std::time_t seconds_since = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds_since, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Polling and backoff both wait through sleep_, so a caller can pass a function that records the
// waits instead of spending them.
AzureCloud::AzureCloud(Seams& seams, AzureSettings settings, Sleeper sleep)
    : seams_(seams),
      settings_(std::move(settings)),
      sleep_(std::move(sleep)),
      login_(seams, "Microsoft identity platform"),
      arm_(seams, "Azure Resource Manager"),
      graph_(seams, "Microsoft Graph") {}

// Asks for offline_access besides the management scope, because RunAzureFlow needs the refresh
// token to get tokens for the chosen tenant and for Graph.
Result<DeviceCode> AzureCloud::StartDeviceCode() {
  Result<ApiReply> reply = login_.PostForm(
      JoinUrl(settings_.login_url,
              "/" + settings_.tenant + "/oauth2/v2.0/devicecode"),
      {{"client_id", settings_.client_id},
       {"scope", settings_.management_scope + " offline_access"}});
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) {
    return login_.Refused("the device authorization", reply.value());
  }
  DeviceCode code;
  code.device_code = Str(reply->body, "device_code");
  code.message = Str(reply->body, "message");
  // The service normally words the instruction itself; without its message the user would have no
  // address or code to act on, so one is built from the separate fields.
  if (code.message.empty()) {
    code.message = "To sign in, open " + Str(reply->body, "verification_uri") +
                   " and enter the code " + Str(reply->body, "user_code") + ".";
  }
  code.expires_in = Seconds(reply->body, "expires_in", seconds(900));
  // At least one second: with an interval of zero, waited in PollDeviceToken would never grow and
  // its expiry check would never end the loop.
  code.interval =
      std::max(Seconds(reply->body, "interval", seconds(5)), seconds(1));
  if (code.device_code.empty()) {
    return MakeError("Microsoft identity platform returned no device code");
  }
  return code;
}

// Common end of the device code and refresh requests. Only the access token is required; the
// refresh token may be empty, and RunAzureFlow then goes on using the one it has.
Result<AzureTokens> AzureCloud::TokenReply(const Result<ApiReply>& reply,
                                           const std::string& what) {
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) return login_.Refused(what, reply.value());
  AzureTokens tokens{Str(reply->body, "access_token"),
                     Str(reply->body, "refresh_token")};
  if (tokens.access_token.empty()) {
    return MakeError("Microsoft identity platform returned no access token");
  }
  return tokens;
}

Result<AzureTokens> AzureCloud::PollDeviceToken(const DeviceCode& code) {
  const std::string url = JoinUrl(
      settings_.login_url, "/" + settings_.tenant + "/oauth2/v2.0/token");
  seconds interval = code.interval;
  milliseconds waited{0};
  for (;;) {
    // Counts the time slept, not the time the requests take. With a lifetime of 900 and an
    // interval of 5 seconds this allows 180 polls.
    if (waited >= code.expires_in) {
      return MakeError("the device code expired before the sign-in ended");
    }
    // Sleeps before the first request too, as the user has only just been shown the code and the
    // service asks for this gap between polls.
    sleep_(interval);
    waited += interval;
    Result<ApiReply> reply = login_.PostForm(
        url, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
              {"client_id", settings_.client_id},
              {"device_code", code.device_code}});
    // Looks only at replies that refuse. A transport failure skips this block and ends the polling
    // through TokenReply below.
    if (reply.ok() && !reply->ok()) {
      const std::string error = ErrorCode(reply->body);
      if (error == "authorization_pending") continue;
      if (error == "slow_down") {
        // The longer interval stays for all later polls, as the device authorization standard
        // requires; going back to the old pace would bring the same answer again.
        interval += seconds(5);
        continue;
      }
      if (error == "expired_token") {
        return MakeError("the device code expired before the sign-in ended");
      }
      if (error == "authorization_declined") {
        return MakeError("the sign-in was declined");
      }
    }
    // Reached on success, on a transport failure and on a refusal not handled above; each of them
    // ends the loop.
    return TokenReply(reply, "the device code sign-in");
  }
}

// The tenant is a parameter and not settings_.tenant, because the sign-in may use a different one
// from the tenant picked afterwards. The scope decides which service the access token is for, so
// RunAzureFlow calls this once for management and once for Graph.
Result<AzureTokens> AzureCloud::Refresh(const std::string& tenant,
                                        const std::string& refresh_token,
                                        const std::string& scope) {
  Result<ApiReply> reply = login_.PostForm(
      JoinUrl(settings_.login_url, "/" + tenant + "/oauth2/v2.0/token"),
      {{"grant_type", "refresh_token"},
       {"client_id", settings_.client_id},
       {"refresh_token", refresh_token},
       {"scope", scope + " offline_access"}});
  return TokenReply(reply, "a token for " + scope + " in tenant " + tenant);
}

// Collects one string property, named by field, from the items of all pages. Items without it are
// skipped, and a failure on a later page discards what was gathered so far, so a caller never
// takes a partial list for a complete one.
Result<std::vector<std::string>> AzureCloud::ListArm(const std::string& token,
                                                     const std::string& url,
                                                     const char* what,
                                                     const char* field) {
  arm_.SetBearer(token);
  std::vector<std::string> items;
  std::string next = url;
  std::vector<std::string> visited;
  while (!next.empty()) {
    // A page that links back to one already read would otherwise keep this loop running forever.
    if (std::find(visited.begin(), visited.end(), next) != visited.end()) {
      return MakeError("Azure Resource Manager repeated the page " + next);
    }
    visited.push_back(next);
    Result<ApiReply> reply = arm_.Get(next);
    if (!reply.ok()) return reply.error();
    if (!reply->ok()) return arm_.Refused(what, reply.value());
    if (reply->body.is_object() && reply->body.contains("value") &&
        reply->body["value"].is_array()) {
      for (const nlohmann::json& item : reply->body["value"]) {
        std::string id = Str(item, field);
        if (!id.empty()) items.push_back(std::move(id));
      }
    }
    // The last page has no nextLink, so next becomes empty and the loop ends.
    next = Str(reply->body, "nextLink");
    // The request for the next page carries the bearer token, so a link is followed only when it
    // stays below the configured management address.
    if (!next.empty() &&
        !util::StartsWith(next, JoinUrl(settings_.management_url, "/"))) {
      return MakeError("Azure Resource Manager pointed the next page of " +
                       std::string(what) + " outside " +
                       settings_.management_url + ": " + next);
    }
  }
  return items;
}

Result<std::vector<std::string>> AzureCloud::ListTenants(
    const std::string& token) {
  return ListArm(token,
                 JoinUrl(settings_.management_url,
                         std::string("/tenants?api-version=") + kArmApiVersion),
                 "the tenant list", "tenantId");
}

// Collects the bare subscriptionId, which is what later URLs put after "/subscriptions/".
Result<std::vector<std::string>> AzureCloud::ListSubscriptions(
    const std::string& token) {
  return ListArm(
      token,
      JoinUrl(settings_.management_url,
              std::string("/subscriptions?api-version=") + kArmApiVersion),
      "the subscription list", "subscriptionId");
}

// The two ids are not interchangeable: object_id addresses the application in Graph and is what
// AddPassword needs, while app_id is its client id, used for the service principal and in the
// final credential. The request is sent once, as a repeat after a lost reply could create a second
// application.
Result<AzureApplication> AzureCloud::CreateApplication(
    const std::string& token, const std::string& name) {
  graph_.SetBearer(token);
  Result<ApiReply> reply = graph_.PostJson(
      JoinUrl(settings_.graph_url, "/v1.0/applications"),
      {{"displayName", name}, {"signInAudience", "AzureADMyOrg"}});
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) {
    return graph_.Refused("to create application " + name, reply.value());
  }
  AzureApplication app{Str(reply->body, "id"), Str(reply->body, "appId")};
  if (app.object_id.empty() || app.app_id.empty()) {
    return MakeError("Microsoft Graph returned an application without ids");
  }
  return app;
}

Result<std::string> AzureCloud::AddPassword(const std::string& token,
                                            const std::string& object_id) {
  graph_.SetBearer(token);
  const auto now = seams_.clock->Now();
  // Built once, outside the retried function, so all attempts ask for the same period.
  const nlohmann::json body = {
      {"passwordCredential",
       {{"displayName", "quorin"},
        {"startDateTime", IsoUtc(now)},
        {"endDateTime", IsoUtc(now + kPasswordLifetime)}}}};
  const std::string url = JoinUrl(
      settings_.graph_url, "/v1.0/applications/" + object_id + "/addPassword");
  std::string secret;
  Error err = RetryWithBackoff(sleep_, milliseconds(30000), [&] {
    Result<ApiReply> reply = graph_.PostJson(url, body);
    // A new application may take a moment to be readable everywhere.
    if (reply.ok() && reply->status == 404) {
      // Retryable would treat 404 as final, so this case is marked for another attempt here.
      return AttemptResult{graph_.Refused("to add a password", reply.value()),
                           true};
    }
    if (!reply.ok() || !reply->ok()) {
      return AttemptResult{
          reply.ok() ? graph_.Refused("to add a password", reply.value())
                     : reply.error(),
          Retryable(reply)};
    }
    secret = Str(reply->body, "secretText");
    // Not retried: the reply was a success, so another attempt would add a second password.
    if (secret.empty()) {
      return AttemptResult{
          MakeError("Microsoft Graph returned a password without its secret"),
          false};
    }
    return AttemptResult{};
  });
  if (err) return err;
  return secret;
}

Result<std::string> AzureCloud::CreateServicePrincipal(
    const std::string& token, const std::string& app_id) {
  graph_.SetBearer(token);
  std::string id;
  // The 30 seconds limit the waits between attempts; id is filled by the attempt that succeeds and
  // is returned only when no error is left.
  Error err = RetryWithBackoff(sleep_, milliseconds(30000), [&] {
    Result<ApiReply> reply =
        graph_.PostJson(JoinUrl(settings_.graph_url, "/v1.0/servicePrincipals"),
                        {{"appId", app_id}, {"accountEnabled", true}});
    if (!reply.ok()) return AttemptResult{reply.error(), true};
    if (!reply->ok()) {
      // Right after its creation the application may not be found yet.
      const bool not_yet = reply->status == 400 || reply->status == 404;
      // A refusal with 400 can also be a lasting one; it is then reported only after the allowed
      // waits are used up.
      return AttemptResult{
          graph_.Refused("to create the service principal of " + app_id,
                         reply.value()),
          not_yet || Retryable(reply)};
    }
    id = Str(reply->body, "id");
    if (id.empty()) {
      return AttemptResult{
          MakeError("Microsoft Graph returned a service principal without id"),
          false};
    }
    return AttemptResult{};
  });
  if (err) return err;
  return id;
}

// Success with an empty string means that the subscription offers no such role, which RunAzureFlow
// reports differently from a failed request. The filter in the URL already narrows the list to the
// role's name, so the first entry with an id is taken.
Result<std::string> AzureCloud::ContributorRole(
    const std::string& token, const std::string& subscription) {
  arm_.SetBearer(token);
  Result<ApiReply> reply = arm_.Get(JoinUrl(
      settings_.management_url,
      "/subscriptions/" + subscription +
          "/providers/Microsoft.Authorization/roleDefinitions?$filter=" +
          kContributorFilter + "&api-version=" + kAuthorizationApiVersion));
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) {
    return arm_.Refused("the role definitions", reply.value());
  }
  if (reply->body.is_object() && reply->body.contains("value") &&
      reply->body["value"].is_array()) {
    for (const nlohmann::json& item : reply->body["value"]) {
      std::string id = Str(item, "id");
      if (!id.empty()) return id;
    }
  }
  return std::string();
}

// A service principal created moments ago may still be unknown to Resource Manager, which then
// answers PrincipalNotFound. Those answers are retried along with the usual passing failures, for
// as long as role_retry_limit allows.
Error AzureCloud::AssignRole(const std::string& token,
                             const std::string& subscription,
                             const std::string& role_id,
                             const std::string& principal_id) {
  arm_.SetBearer(token);
  const nlohmann::json body = {{"properties",
                                {{"roleDefinitionId", role_id},
                                 {"principalId", principal_id},
                                 {"principalType", "ServicePrincipal"}}}};
  return RetryWithBackoff(
      sleep_,
      std::chrono::duration_cast<milliseconds>(settings_.role_retry_limit),
      [&] {
        // Each attempt names the assignment with a new UUID. If an earlier one took effect but its
        // reply was lost, the next gets 409 for the same principal and role and counts as success.
        Result<ApiReply> reply = arm_.PutJson(
            JoinUrl(settings_.management_url,
                    "/subscriptions/" + subscription +
                        "/providers/Microsoft.Authorization/roleAssignments/" +
                        NewUuidV4() +
                        "?api-version=" + kAuthorizationApiVersion),
            body);
        if (!reply.ok()) return AttemptResult{reply.error(), true};
        if (reply->ok() || reply->status == 409) {
          return AttemptResult{};  // 409: the principal has the role already
        }
        return AttemptResult{
            arm_.Refused("the Contributor role assignment", reply.value()),
            ErrorCode(reply->body) == "PrincipalNotFound" || Retryable(reply)};
      });
}

// Returns "" unless the error text contains one of the two sign-in codes that stand for missing
// consent, so the caller can fall back to the ordinary error. Otherwise the text holds a link for
// the tenant's administrator and the command to repeat afterwards.
std::string AdminConsentAdvice(const AzureSettings& azure,
                               const std::string& tenant,
                               const std::string& credential_name,
                               const std::string& error_text) {
  if (error_text.find("AADSTS65001") == std::string::npos &&
      error_text.find("AADSTS90094") == std::string::npos) {
    return "";
  }
  // Tenant and client id are escaped because they become parts of a URL.
  const std::string address =
      JoinUrl(azure.login_url,
              "/" + util::FormEscape(tenant) + "/adminconsent") +
      "?client_id=" + util::FormEscape(azure.client_id);
  return "Azure tenant " + tenant + " has not granted the application " +
         azure.client_id + " the Microsoft Graph permission it needs to " +
         "create the cluster's application (" + azure.graph_scope +
         "); in most tenants only an administrator can grant it. Ask an "
         "administrator of the tenant to open " +
         address +
         ", sign in and accept the permissions; then run `quorin credential "
         "create -p azure " +
         credential_name + "` again.";
}

CredentialMap RunAzureFlow(Seams& seams, const std::string& name,
                           const Sleeper& sleep) {
  AzureSettings azure = AzureSettingsFrom(*seams.environ);
  // Checked before any request, since without a client id the sign-in could not even start.
  if (azure.client_id.empty()) {
    term::Fatalln(
        seams, {"This build of quorin has no Azure client: set " +
                settings::VariableName(Setting::AZURE_CLIENT_ID) +
                " to the application (client) id of a public Azure client."});
  }
  AzureCloud cloud(seams, azure, sleep);

  Result<DeviceCode> code = cloud.StartDeviceCode();
  if (!code.ok()) {
    term::Fatalln(seams,
                  {kRetrieveTokenFailed, "Failed to start device auth flow: " +
                                             ErrorText(code.error())});
  }
  term::Println(seams, {code->message});
  Result<AzureTokens> signed_in = cloud.PollDeviceToken(code.value());
  if (!signed_in.ok()) {
    term::Fatalln(seams,
                  {kRetrieveTokenFailed, "Failed to finish device auth flow: " +
                                             ErrorText(signed_in.error())});
  }

  Result<std::vector<std::string>> tenants =
      cloud.ListTenants(signed_in->access_token);
  term::ExitOnError(seams, tenants.error());
  if (tenants->empty()) {
    term::Fatalln(seams, {"The signed-in Azure account sees no tenant."});
  }
  // The first tenant is used without asking, and likewise the first subscription below.
  const std::string tenant = tenants->front();

  // The sign-in token has served to list the tenants; from here on the tokens come from the chosen
  // tenant, as its subscriptions and applications are the ones to be read and created.
  Result<AzureTokens> management =
      cloud.Refresh(tenant, signed_in->refresh_token, azure.management_scope);
  term::ExitOnError(seams, management.error());
  Result<std::vector<std::string>> subscriptions =
      cloud.ListSubscriptions(management->access_token);
  term::ExitOnError(seams, subscriptions.error());
  if (subscriptions->empty()) {
    term::Fatalln(seams, {"Azure tenant " + tenant +
                          " has no subscription the signed-in account can "
                          "see; create one in the Azure portal, then run "
                          "this command again."});
  }
  const std::string subscription = subscriptions->front();

  // A refresh reply may come without a new refresh token; the one from the sign-in is then used
  // again for Graph.
  const std::string refresh = management->refresh_token.empty()
                                  ? signed_in->refresh_token
                                  : management->refresh_token;
  // Without the tenant's consent the Graph steps fail: say who can grant it
  // and where, rather than only Microsoft's own text.
  auto exit_on_error = [&](const Error& error) {
    // The advice is empty both without an error and for errors unrelated to consent. ExitOnError
    // then decides, and lets the flow continue when there is no error.
    const std::string advice =
        error ? AdminConsentAdvice(azure, tenant, name, ErrorText(error)) : "";
    if (!advice.empty()) term::Fatalln(seams, {advice});
    term::ExitOnError(seams, error);
  };
  Result<AzureTokens> graph = cloud.Refresh(tenant, refresh, azure.graph_scope);
  exit_on_error(graph.error());

  Result<AzureApplication> app =
      cloud.CreateApplication(graph->access_token, name);
  exit_on_error(app.error());
  // Takes the object id, whereas the service principal below is created from the app id.
  Result<std::string> secret =
      cloud.AddPassword(graph->access_token, app->object_id);
  exit_on_error(secret.error());
  Result<std::string> principal =
      cloud.CreateServicePrincipal(graph->access_token, app->app_id);
  exit_on_error(principal.error());

  // Roles belong to Resource Manager, so the management token is used again; the Graph token is
  // meant for another service. The consent advice does not apply here either, hence the plain
  // ExitOnError.
  Result<std::string> role =
      cloud.ContributorRole(management->access_token, subscription);
  term::ExitOnError(seams, role.error());
  if (role->empty()) term::Fatalln(seams, {kNoContributorRole});
  Error assigned = cloud.AssignRole(management->access_token, subscription,
                                    role.value(), principal.value());
  if (assigned) {
    // The credential is still registered: an administrator can grant the
    // role later, and the application with its secret exists already.
    term::Warningln(seams,
                    {"The Contributor role could not be given to application " +
                     app->app_id + " on subscription " + subscription + ": " +
                     ErrorText(assigned) +
                     ". Clusters cannot be created with this credential "
                     "until an administrator assigns that role."});
  }
  // client_id is the id of the application just created, not azure.client_id, which served only
  // for the user's sign-in.
  return {{"subscription_id", subscription},
          {"tenant_id", tenant},
          {"client_id", app->app_id},
          {"client_secret", secret.value()}};
}

}  // namespace quorin::credential

/*
 * Turns a browser sign-in into the fields of a new service account key. RunGceFlow drives it: it
 * opens the local listener, sends the user to the authorization page and waits while
 * HandleGauthCallback records a code or a refusal. It then passes the code to GoogleCloud, whose
 * ExchangeCode has to come first because it puts the access token on the clients used for the
 * project and IAM calls. GoogleCloud's methods hand failures back as Result values, which
 * RunGceFlow turns into an exit. DecodeKeyFile unpacks the key reply into the map the flow
 * returns.
 */
#include "quorin/credential/gce_flow.h"

#include <chrono>

#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::credential {
namespace {

using settings::Setting;

// Read access is enough, since projects are listed here and not changed.
constexpr const char* kScopeProjects =
    "https://www.googleapis.com/auth/cloudplatformprojects.readonly";
constexpr const char* kScopeIam = "https://www.googleapis.com/auth/iam";
// Both the text searched for in a refusal and the policy name shown to the user, so it has to keep
// Google's exact spelling.
constexpr const char* kKeyPolicy = "iam.disableServiceAccountKeyCreation";

constexpr const char* kSignedInPage =
    "<!doctype html><title>quorin</title><p>Signed in. You can close this "
    "window and go back to the terminal.</p>";

// std::stoi reads leading digits and ignores what follows, so "90s" gives 90. "0" and "-5" give
// the fallback, and so do empty text and numbers too big for int, for which stoi throws.
int PositiveOr(const std::string& text, int fallback) {
  try {
    int value = std::stoi(text);
    return value > 0 ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// A missing key, a value of another type and a body that is not an object all give "", so callers
// need one emptiness check for all of them.
std::string StringField(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Searches the whole serialized body, not one field, so the policy is found wherever the reply
// names it, even behind a prefix as in "constraints/iam.disableServiceAccountKeyCreation".
bool MentionsKeyPolicy(const ApiReply& reply) {
  return reply.body.dump().find(kKeyPolicy) != std::string::npos;
}

}  // namespace

GoogleSettings GoogleSettingsFrom(const Environ& environ) {
  GoogleSettings s;
  s.client_id = settings::Get(environ, Setting::GCE_OAUTH_CLIENT_ID);
  s.client_secret = settings::Get(environ, Setting::GCE_OAUTH_CLIENT_SECRET);
  s.auth_url = settings::Get(environ, Setting::GOOGLE_AUTH_URL);
  s.token_url = settings::Get(environ, Setting::GOOGLE_TOKEN_URL);
  s.resource_manager_url =
      settings::Get(environ, Setting::GOOGLE_RESOURCE_MANAGER_URL);
  s.iam_url = settings::Get(environ, Setting::GOOGLE_IAM_URL);
  s.console_url = settings::Get(environ, Setting::GOOGLE_CONSOLE_URL);
  s.callback_timeout_s =
      PositiveOr(settings::Get(environ, Setting::GCE_CALLBACK_TIMEOUT_S), 300);
  return s;
}

// Sets *result just when the reply ends the wait. For the state "good-state", a query with code=c1
// and state=good-state stores the code and finishes, while code=c1 alone gets a 400 and the
// listener keeps waiting.
CallbackReply HandleGauthCallback(const CallbackRequest& request,
                                  const std::string& state,
                                  std::optional<GoogleSignIn>* result) {
  auto field = [&](const char* key) -> std::string {
    auto it = request.query.find(key);
    return it == request.query.end() ? "" : it->second;
  };
  const std::string code = field("code");
  const std::string error = field("error");
  // Comes before the state check so that a request with neither field gets an empty 200 instead of
  // the 400. An empty code counts as no code.
  if (code.empty() && error.empty()) return CallbackReply{200, "", false};
  // Checked before either field is used, because a refusal from another run must not end this wait
  // any more than a code may.
  if (field("state") != state) {
    return CallbackReply{
        400, "<!doctype html><p>This sign-in does not belong to this run.</p>",
        false};
  }
  if (!code.empty()) {
    *result = GoogleSignIn{code, ""};
    return CallbackReply{200, kSignedInPage, true};
  }
  *result = GoogleSignIn{"", error};
  return CallbackReply{
      200, "<!doctype html><p>Sign-in refused. You can close this window.</p>",
      true};
}

std::string ServiceAccountEmail(const std::string& project_id) {
  return std::string(kGceServiceAccountId) + "@" + project_id +
         ".iam.gserviceaccount.com";
}

// For the project "p-1" this gives
// "projects/p-1/serviceAccounts/quorin@p-1.iam.gserviceaccount.com", the path that the lookup and
// the key request append to "/v1/".
std::string ServiceAccountName(const std::string& project_id) {
  return "projects/" + project_id + "/serviceAccounts/" +
         ServiceAccountEmail(project_id);
}

Result<CredentialMap> DecodeKeyFile(const nlohmann::json& key) {
  const std::string data = StringField(key, "privateKeyData");
  if (data.empty()) {
    return MakeError("Google IAM returned a key without privateKeyData");
  }
  std::optional<std::string> file = util::Base64Decode(data);
  if (!file) return MakeError("the key's privateKeyData is not base64");
  // With exceptions turned off, a failed parse yields a discarded value, which is not an object,
  // so the next check catches broken JSON as well as arrays and plain values.
  nlohmann::json object = nlohmann::json::parse(*file, nullptr, false);
  if (!object.is_object()) {
    return MakeError("the key file is not a JSON object");
  }
  CredentialMap map;
  for (const auto& item : object.items()) {
    // One field of another type fails the whole key: the map holds strings only, and skipping the
    // field would return an incomplete credential.
    if (!item.value().is_string()) {
      return MakeError("the key file's field " + item.key() +
                       " is not a string");
    }
    map[item.key()] = item.value().get<std::string>();
  }
  return map;
}

// Each client has its own label for error messages and its own bearer token. auth_ is never given
// a token, since the code exchange identifies itself with the client id and secret in the form.
GoogleCloud::GoogleCloud(Seams& seams, GoogleSettings settings)
    : settings_(std::move(settings)),
      auth_(seams, "Google OAuth"),
      projects_(seams, "Google Cloud Resource Manager"),
      iam_(seams, "Google IAM") {}

// The verifier must be the one whose challenge went into the authorization URL, and redirect_uri
// must equal the one sent there, or the code is rejected.
Result<std::string> GoogleCloud::ExchangeCode(const std::string& code,
                                              const std::string& verifier,
                                              const std::string& redirect_uri) {
  Result<ApiReply> reply = auth_.PostForm(
      settings_.token_url, {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", verifier},
                            {"redirect_uri", redirect_uri},
                            {"client_id", settings_.client_id},
                            {"client_secret", settings_.client_secret}});
  if (!reply.ok()) return reply.error();
  // Two separate checks: reply.ok() covers a request that produced no reply, reply->ok() a reply
  // whose status is a refusal.
  if (!reply->ok())
    return auth_.Refused("the authorization code", reply.value());
  std::string token = StringField(reply->body, "access_token");
  if (token.empty()) return MakeError("Google OAuth returned no access token");
  projects_.SetBearer(token);
  iam_.SetBearer(token);
  return token;
}

// Keeps Google's order across pages, which RunGceFlow relies on when it maps the chosen name back
// to a project. A failure on a later page discards the projects gathered so far.
Result<std::vector<GoogleProject>> GoogleCloud::ListProjects() {
  std::vector<GoogleProject> projects;
  std::string page_token;
  do {
    std::string url = JoinUrl(settings_.resource_manager_url, "/v1/projects");
    if (!page_token.empty())
      url += "?pageToken=" + util::FormEscape(page_token);
    Result<ApiReply> reply = projects_.Get(url);
    if (!reply.ok()) return reply.error();
    if (!reply->ok())
      return projects_.Refused("the project list", reply.value());
    // value() throws on anything but an object, so other bodies are replaced by null, which the
    // array check then skips. The reference keeps the temporary alive.
    const nlohmann::json& list =
        reply->body.is_object()
            ? reply->body.value("projects", nlohmann::json())
            : nlohmann::json();
    if (list.is_array()) {
      for (const nlohmann::json& p : list) {
        GoogleProject project{StringField(p, "projectId"),
                              StringField(p, "name")};
        // The id is what later requests are built from, so an entry without one cannot be used.
        if (project.id.empty()) continue;
        // A project pending deletion (DELETE_REQUESTED, DELETE_IN_PROGRESS)
        // is listed too, but nothing can be created in it.
        const std::string state = StringField(p, "lifecycleState");
        // A missing state passes as active, while an unfamiliar one drops the project.
        if (!state.empty() && state != "ACTIVE") continue;
        if (project.name.empty()) project.name = project.id;
        projects.push_back(std::move(project));
      }
    }
    const std::string next = StringField(reply->body, "nextPageToken");
    // A token that comes back unchanged would request the same page forever. The first request has
    // an empty token, so this can first trigger on the second page.
    if (!next.empty() && next == page_token) {
      return MakeError("Google Cloud Resource Manager repeated page token " +
                       next);
    }
    page_token = next;
  } while (!page_token.empty());
  return projects;
}

Result<std::string> GoogleCloud::EnsureServiceAccount(
    const std::string& project_id) {
  const std::string name = ServiceAccountName(project_id);
  Result<ApiReply> got = iam_.Get(JoinUrl(settings_.iam_url, "/v1/" + name));
  if (!got.ok()) return got.error();
  if (got->ok()) return name;
  // Just a 404 means the account is absent. Creating it after a 403 or 500 would hide the real
  // cause of the failed lookup.
  if (got->status != 404) {
    return iam_.Refused(
        "the lookup of service account " + ServiceAccountEmail(project_id),
        got.value());
  }
  Result<ApiReply> made = iam_.PostJson(
      JoinUrl(settings_.iam_url,
              "/v1/projects/" + project_id + "/serviceAccounts"),
      {{"accountId", kGceServiceAccountId},
       {"serviceAccount", {{"displayName", kGceServiceAccountId}}}});
  if (!made.ok()) return made.error();
  // 409: made by someone else since the lookup; it is there all the same.
  if (!made->ok() && made->status != 409) {
    return iam_.Refused(
        "to create service account " + ServiceAccountEmail(project_id),
        made.value());
  }
  // The name is computed, not read from a reply, so it is the same whether the account was found,
  // created or reported as a 409.
  return name;
}

Result<CredentialMap> GoogleCloud::CreateKey(const std::string& account_name,
                                             const std::string& project_id) {
  Result<ApiReply> reply =
      iam_.PostJson(JoinUrl(settings_.iam_url, "/v1/" + account_name + "/keys"),
                    nlohmann::json::object());
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) {
    // Has to come before the general refusal, which would not tell the user how to get past the
    // policy. The status is not consulted.
    if (MentionsKeyPolicy(reply.value())) {
      return MakeError(
          "Google Cloud refused to create a key for service account " +
          ServiceAccountEmail(project_id) + ": the organization policy " +
          kKeyPolicy + " forbids service account keys in project " +
          project_id +
          ". Ask an organization policy administrator to allow key creation "
          "for this project, or choose another project, then run this "
          "command again.");
    }
    return iam_.Refused("to create a key for service account " +
                            ServiceAccountEmail(project_id),
                        reply.value());
  }
  return DecodeKeyFile(reply->body);
}

CredentialMap RunGceFlow(Seams& seams) {
  GoogleSettings google = GoogleSettingsFrom(*seams.environ);
  if (google.client_id.empty() || google.client_secret.empty()) {
    term::Fatalln(
        seams,
        {"This build of quorin has no Google OAuth client: set " +
         settings::VariableName(Setting::GCE_OAUTH_CLIENT_ID) + " and " +
         settings::VariableName(Setting::GCE_OAUTH_CLIENT_SECRET) +
         " to the client id and secret of a Google OAuth \"Desktop app\" "
         "client."});
  }
  // Listening comes before the URL is built because the port is known only afterwards, and it is
  // part of redirect_uri.
  LoopbackCallbackServer server;
  term::ExitOnError(seams, server.Listen());
  term::Infoln(seams, {kCallbackListening, server.Address()});

  const std::string state = RandomUrlToken(24);
  // The URL carries just the S256 challenge of this value; the verifier itself is held back until
  // the code exchange.
  const std::string verifier = RandomUrlToken(32);
  const std::string redirect_uri = "http://" + server.Address();
  const std::string url =
      BuildAuthorizationUrl({google.auth_url,
                             google.client_id,
                             redirect_uri,
                             {kScopeProjects, kScopeIam},
                             state,
                             PkceChallengeS256(verifier),
                             {{"prompt", "select_account"}}});
  term::Infoln(seams, {kAuthorizationUrl, url});
  // The user can copy the printed address when no browser opens.
  (void)seams.browser->Open(url);

  std::optional<GoogleSignIn> sign_in;
  // A steady clock keeps the wait at its full length even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(google.callback_timeout_s);
  ServeOutcome outcome = server.Serve(
      [&](const CallbackRequest& request) {
        return HandleGauthCallback(request, state, &sign_in);
      },
      deadline);
  server.Close();
  term::ExitOnError(seams, outcome.error);
  // A deadline that passes is not an error in outcome.error, so it is handled here. The check also
  // protects the dereferences of sign_in below.
  if (!outcome.done || !sign_in) {
    term::Fatalln(seams, {"No sign-in reached " + redirect_uri + " within " +
                          std::to_string(google.callback_timeout_s) +
                          " seconds; run the command again to retry."});
  }
  if (!sign_in->error.empty()) {
    term::Fatalln(seams, {"Google sign-in was refused: " + sign_in->error});
  }

  GoogleCloud cloud(seams, google);
  term::ExitOnError(
      seams, cloud.ExchangeCode(sign_in->code, verifier, redirect_uri).error());
  Result<std::vector<GoogleProject>> projects = cloud.ListProjects();
  term::ExitOnError(seams, projects.error());
  if (projects->empty()) {
    term::Fatalln(seams, {kNoGoogleProject + google.console_url});
  }
  std::vector<std::string> names;
  // One name per project in the same order, so the index from the list also selects the project.
  // Display names may repeat; ids are what the calls use.
  for (const GoogleProject& p : projects.value()) names.push_back(p.name);
  const std::string project_id =
      projects.value()[term::List(seams, names).first].id;

  Result<std::string> account = cloud.EnsureServiceAccount(project_id);
  term::ExitOnError(seams, account.error());
  Result<CredentialMap> key = cloud.CreateKey(account.value(), project_id);
  term::ExitOnError(seams, key.error());
  return std::move(key).value();
}

}  // namespace quorin::credential

#include <istream>

#include "quorin/account/account.h"
#include "quorin/account/server_check.h"
#include "quorin/login/store.h"
#include "quorin/platform/client.h"
#include "quorin/platform/conduit_token.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"

namespace quorin::account {
namespace {

// At a terminal the question is asked; in a script it takes its default, so
// piped input is kept for what must be read.
bool AskOrDefault(Seams& seams, const std::string& prompt, bool default_yes) {
  if (seams.stdin_is_terminal) return term::Ask(seams, prompt, default_yes);
  term::Infoln(seams, {prompt, default_yes ? "[Yes/no]" : "[yes/No]"});
  return default_yes;
}

// Masked at a terminal; one line of standard input otherwise.
Result<std::string> ReadToken(Seams& seams) {
  if (seams.stdin_is_terminal) return seams.secrets->ReadSecret(*seams.out);
  std::string line;
  if (!std::getline(*seams.in, line) && line.empty()) {
    return MakeError("standard input has ended");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// Makes `existing` current again; false when the user wants a new token.
bool KeepExistingLogin(Seams& seams, const login::Auth& fresh) {
  Result<login::Quorinrc> rc = login::LoadQuorinrc(seams);
  if (!rc.ok()) return false;
  const std::string addr = login::TeamAddr(fresh);
  for (const login::Auth& stored : rc->Auths) {
    if (login::TeamAddr(stored) != addr) continue;
    // A copy: storing it again removes the entry it came from.
    const login::Auth existing = stored;
    if (AskOrDefault(
            seams,
            "Team " + addr +
                " is already authenticated. Do you want to login again?",
            false)) {
      return false;
    }
    login::SetAuth(seams, rc.value(), existing);
    term::Successln(seams, {"Login switched to", addr});
    return true;
  }
  return false;
}

void CopyPreferences(Seams& seams, login::Auth& auth) {
  auto client = platform::ClientOrDie(seams);
  velmora::auth::v1beta1::ConduitWhoAmIResponse response;
  auto context = client->Context();
  grpc::Status status =
      client->Authentication().Conduit().WhoAmI(context.get(), {}, &response);
  if (!status.ok() || !response.user().has_preferences()) return;
  const auto& prefs = response.user().preferences();
  auth.Settings.TimeZone = prefs.time_zone();
  auth.Settings.TimeFormat = prefs.time_format();
  auth.Settings.DateFormat = prefs.date_formate();
  if (login::SetAuth(seams, auth))
    term::Fatalln(seams, {"Failed to store information"});
}

}  // namespace

void Login(Seams& seams, const std::string& apiserver) {
  Result<ServerInfo> server = checkApiServer(seams, apiserver);
  if (!server.ok())
    term::Fatalln(seams, {"Failed to connect to apiServer", apiserver});

  login::Auth auth;
  auth.ApiServer = apiserver;
  auth.Env = server->env;
  auth.Network = server->network;
  const std::string& env = auth.Env.String();
  if (env == "qa" || env == "dev" || env == "prod") {
    auth.TeamId = term::Read(seams, "Team Id:");
  } else {
    // Nobody is asked, but the credential of every later call names the
    // team: take the one the server reports.
    auth.TeamId = server->team_id;
  }
  if (KeepExistingLogin(seams, auth)) return;

  const std::string page = login::TeamURL(auth, {"conduit", "login"}) + "/";
  term::Infoln(seams, {"Go to the following Page and get a API token:"});
  seams.browser->Open(page);  // the address is printed for when it fails
  term::Infoln(seams, {page});

  term::Print(seams, {"Paste the token here: "});
  Result<std::string> token = ReadToken(seams);
  if (!token.ok())
    term::Fatalln(seams, {"Failed to retrieve token", token.error()->Text()});
  term::Println(seams, {});

  platform::WhoAmIResponse whoami;
  Error err = platform::ConduitClient(
                  login::TeamURL(auth, {"api", "user.whoami"}), token.value())
                  .Call(*seams.http)
                  .Into(&whoami);
  if (err) term::Fatalln(seams, {"Failed to validate token", err->Text()});
  if (whoami.ErrorCode || !whoami.Result)
    term::Fatalln(seams, {"Failed to validate token"});

  auth.UserName = whoami.Result->UserName;
  auth.Email = whoami.Result->PrimaryEmail;
  auth.Token = token.value();
  auth.Phid = whoami.Result->Phid;
  auth.Settings.CollectAnalytics =
      AskOrDefault(seams,
                   "Do you want to help improve Velmora by collecting cli "
                   "usage information?",
                   true);
  if (login::SetAuth(seams, auth))
    term::Fatalln(seams, {"Failed to store information"});
  CopyPreferences(seams, auth);
  term::Successln(seams, {"Login successful."});
}

}  // namespace quorin::account

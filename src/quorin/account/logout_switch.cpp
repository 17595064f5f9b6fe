/*
 * Ends the current login or changes which one is current. Logout calls the server first and
 * removes the stored login only afterwards, LogoutLocal removes just the stored copy, and Switch
 * makes another stored login current. Each loads the login store afresh and hands that copy to
 * DeleteAuth or SetAuth.
 */
#include <algorithm>
#include <optional>

#include "quorin/account/account.h"
#include "quorin/login/store.h"
#include "quorin/platform/client.h"
#include "quorin/platform/status_printer.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"

namespace quorin::account {

void Logout(Seams& seams) {
  login::Auth auth = login::GetAuthOrDie(seams);
  auto client = platform::ClientOrDie(seams);
  velmora::auth::v1beta1::LogoutRequest request;
  request.set_namespace_(auth.TeamId);
  request.set_token(auth.Token);
  velmora::auth::v1beta1::LogoutResponse response;
  auto context = client->Context();
  // A failed call ends the run here, before the stored login is touched, so the token is still at
  // hand for another try.
  term::ExitOnError(
      seams, client->CallError(client->Authentication().Authentication().Logout(
                 context.get(), request, &response)));
  platform::PrintStatus(seams, response);
  Result<login::Quorinrc> rc = login::LoadQuorinrc(seams);
  if (!rc.ok()) {
    term::Errorln(seams, {rc.error()->Text()});
    return;
  }
  login::DeleteAuth(seams, rc.value());
}

void LogoutLocal(Seams& seams) {
  Result<login::Quorinrc> rc = login::LoadQuorinrc(seams);
  std::optional<login::Auth> auth;
  if (rc.ok()) auth = login::GetAuth(seams, rc.value());
  // A store that fails to load and a store without a current login both leave auth empty and end
  // here, so rc.value() below is reached only for a loaded store.
  if (!auth) term::Fatalln(seams, {login::kAuthRequiredMessage});
  term::ExitOnError(seams, login::DeleteAuth(seams, rc.value()));
  term::Successln(
      seams, {"Logged out of", login::TeamAddr(*auth), "on this machine."});
  term::Warningln(
      seams, {"The token was not revoked: it stays valid on the server until "
              "it is revoked there (or run quorin logout while the server "
              "answers)."});
}

void Switch(Seams& seams) {
  Result<login::Quorinrc> rc = login::LoadQuorinrc(seams);
  if (!rc.ok()) term::Fatalln(seams, {login::kAuthRequiredMessage});
  if (rc->Auths.size() < 2) term::Fatalln(seams, {kSingleTeamMessage});
  std::vector<std::string> teams;
  for (const login::Auth& auth : rc->Auths)
    teams.push_back(login::TeamAddr(auth));
  std::sort(teams.begin(), teams.end());
  term::Println(seams, {"Currently logged into following Velmora teams:"});
  const std::string choice = term::List(seams, teams).second;
  for (const login::Auth& auth : rc->Auths) {
    if (login::TeamAddr(auth) == choice) {
      // Copied because storing a login again removes the entry it came from, which would leave a
      // reference into rc->Auths dangling; the break ends the loop before it walks the changed
      // list.
      login::Auth chosen = auth;
      login::SetAuth(seams, rc.value(), chosen);
      break;
    }
  }
  term::Successln(seams, {"Login switched to", choice});
}

}  // namespace quorin::account

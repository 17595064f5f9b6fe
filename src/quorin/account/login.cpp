#include <cctype>
#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>

#include "quorin/account/account.h"
#include "quorin/account/server_check.h"
#include "quorin/diag/log.h"
#include "quorin/login/store.h"
#include "quorin/platform/client.h"
#include "quorin/platform/conduit_token.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/exit_status.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::account {
namespace {

// Piped answers are read as typed ones, line by line in the order of the
// questions, so a script can answer each; an empty line or ended input takes
// the default. At a terminal another answer asks again; in a script the
// next line may be the token, so it ends the run instead of being read as
// another try (nor is it shown).
bool AskAnswer(Seams& seams, const std::string& prompt, bool default_yes) {
  if (seams.stdin_is_terminal) return term::Ask(seams, prompt, default_yes);
  term::Infoln(seams, {prompt, default_yes ? "[Yes/no]" : "[yes/No]"});
  std::optional<std::string> answer = term::ReadWord(seams);
  if (!answer || answer->empty()) return default_yes;
  if (util::EqualFold(*answer, "yes") || util::EqualFold(*answer, "y")) {
    return true;
  }
  if (util::EqualFold(*answer, "no") || util::EqualFold(*answer, "n")) {
    return false;
  }
  term::Fatalln(
      seams, {"Standard input answered neither yes nor no to: " + prompt +
              " Put a line with yes or no (or an empty one for " +
              (default_yes ? "yes" : "no") + ") where this question comes."});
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

// The team id becomes the first label of the team's host name, so it is
// one DNS label: anything else could point the token at another host.
bool IsDnsLabel(const std::string& text) {
  if (text.empty() || text.size() > 63) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  for (unsigned char c : text) {
    const bool ascii_alnum = c < 128 && std::isalnum(c);
    if (!ascii_alnum && c != '-') return false;
  }
  return true;
}

std::string ReadTeamId(Seams& seams) {
  for (;;) {
    std::string team = term::Read(seams, "Team Id:");
    if (IsDnsLabel(team)) return team;
    term::Errorln(seams, {"A team id has only letters, digits and hyphens."});
  }
}

// Printable UTF-8 without control characters: what an API token is, and
// what the login store (JSON) can hold.
bool IsTokenText(const std::string& token) {
  size_t i = 0;
  while (i < token.size()) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    size_t extra = 0;
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= token.size()) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(token[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff) || (code >= 0x80 && code < 0xa0)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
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
    if (AskAnswer(seams,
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
  if (!server.ok()) {
    term::Errorln(seams, {"Failed to connect to apiServer", apiserver});
    // Why (name resolution, refused, TLS, deadline), for -v 1.
    diag::log::Error({"login: " + apiserver + ":", server.error()->Text()});
    seams.exiter->Exit(kExitFailure);
  }

  login::Auth auth;
  auth.ApiServer = apiserver;
  auth.Env = server->env;
  auth.Network = server->network;
  const std::string& env = auth.Env.String();
  if (env == "qa" || env == "dev" || env == "prod") {
    auth.TeamId = ReadTeamId(seams);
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
  term::Println(seams, {});  // what follows, an error too, has its own line
  if (!token.ok())
    term::Fatalln(seams, {"Failed to retrieve token", token.error()->Text()});
  if (!IsTokenText(token.value())) {
    term::Fatalln(seams, {"Failed to retrieve token",
                          "the token holds bytes that are not text"});
  }

  platform::WhoAmIResponse whoami;
  Error err = platform::ConduitClient(
                  login::TeamURL(auth, {"api", "user.whoami"}), token.value())
                  .Call(*seams.http,
                        std::chrono::milliseconds(settings::GetPositive(
                            *seams.environ,
                            settings::Setting::HTTP_SMALL_CALL_TIMEOUT_MS)))
                  .Into(&whoami);
  if (err) term::Fatalln(seams, {"Failed to validate token", err->Text()});
  if (whoami.ErrorCode || !whoami.Result)
    term::Fatalln(seams, {"Failed to validate token"});

  auth.UserName = whoami.Result->UserName;
  auth.Email = whoami.Result->PrimaryEmail;
  auth.Token = token.value();
  auth.Phid = whoami.Result->Phid;
  auth.Settings.CollectAnalytics =
      AskAnswer(seams,
                "Do you want to help improve Velmora by collecting cli "
                "usage information?",
                true);
  if (login::SetAuth(seams, auth))
    term::Fatalln(seams, {"Failed to store information"});
  CopyPreferences(seams, auth);
  term::Successln(seams, {"Login successful."});
}

}  // namespace quorin::account

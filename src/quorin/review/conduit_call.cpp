// The one HTTP form post behind every Conduit call.

#include "quorin/login/auth.h"
#include "quorin/login/store.h"
#include "quorin/review/conduit.h"
#include "quorin/term/printer.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

std::chrono::milliseconds ConnectTimeout(const Environ& environ) {
  std::string text =
      settings::Get(environ, settings::Setting::CONDUIT_CONNECT_TIMEOUT_MS);
  try {
    return std::chrono::milliseconds(std::stoll(text));
  } catch (const std::exception&) {
    return std::chrono::milliseconds(std::stoll(
        settings::Default(settings::Setting::CONDUIT_CONNECT_TIMEOUT_MS)));
  }
}

}  // namespace

std::string callMethod(Seams& seams, const std::string& method,
                       const Params& params) {
  login::Auth auth = login::GetAuthOrDie(seams);

  // The token travels in the form body, which Conduit reads like the query
  // string; in the address it would end up in server and proxy logs.
  std::map<std::string, std::string> form;
  for (const auto& [name, value] : params) {
    if (value) form[name] = *value;
  }
  form["api.token"] = auth.Token;
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    body += util::FormEscape(name) + "=" + util::FormEscape(value);
  }

  HttpRequest request;
  request.method = "POST";
  request.url = login::TeamURL(auth, {"api", method});
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = std::move(body);
  // Uploads can be large: only connecting is bounded.
  request.connect_timeout = ConnectTimeout(*seams.environ);
  request.follow_redirects = false;  // the body carries the API token

  HttpResponse response = seams.http->Send(request);
  if (response.error)
    term::Fatalln(seams, {"Failed to call API " + method + "."});
  if (response.status < 200 || response.status > 299) {
    term::Fatalln(seams, {"Failed to connect server"});
  }
  return std::move(response.body);
}

}  // namespace quorin::review

/*
 * Adds a repository through the Composer service with one form post. ComposerAdd checks the
 * arguments, has ComposerAddRequest build the request or refuse an address unfit for passwords,
 * sends it, and words a non-2xx answer through ComposerRefusal. Each failure ends the command
 * through Fatalln, and the code after such a call relies on it not returning.
 */
#include "quorin/artifacts/composer.h"

#include <nlohmann/json.hpp>

#include "quorin/artifacts/storvik.h"
#include "quorin/term/printer.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::artifacts {
namespace {

// The host of "scheme://host[:port][/...]", lower-cased, brackets kept.
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end - start);
  if (authority.find('@') != std::string::npos) return "";
  // An IPv6 address has colons of its own, so the host ends at the bracket instead of the first
  // colon. Without a closing bracket find gives npos, npos + 1 wraps to 0 and the host comes out
  // empty.
  if (util::StartsWith(authority, "[")) {
    return util::ToLower(authority.substr(0, authority.find(']') + 1));
  }
  return util::ToLower(authority.substr(0, authority.find(':')));
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  return util::StartsWith(host, "127.") &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// Both parts are escaped so that & or = inside a password stays data: p&=w becomes p%26%3Dw.
std::string FormField(const std::string& key, const std::string& value) {
  return util::FormEscape(key) + "=" + util::FormEscape(value);
}

}  // namespace

std::string ComposerRefusal(const std::string& service, long status,
                            const std::string& body) {
  std::string reason;
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
  // object, so the raw body serves as the reason.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    for (const char* key : {"error", "message"}) {
      auto found = doc.find(key);
      if (found != doc.end() && found->is_string()) {
        reason = found->get<std::string>();
        break;
      }
    }
  }
  if (reason.empty()) reason = body;
  // One line of the service's words, without what a terminal would act on.
  std::string shown;
  // After the cut to 200 bytes each control byte becomes one space, so "denied", CR, LF, ESC,
  // "[2J" shows as "denied   [2J".
  for (char c : reason.substr(0, 200)) {
    shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  std::string text = "the Storvik Composer service " + service +
                     " answered HTTP " + std::to_string(status);
  if (!util::TrimSpace(shown).empty()) text += ": " + util::TrimSpace(shown);
  if (status == 401 || status == 403) {
    text += "; check that your login is current (`quorin login`)";
  } else if (status >= 300 && status < 400) {
    // The request turns redirects off, so a 3xx status arrives here as the final answer.
    text +=
        "; the service moved, and the passwords are not sent to another "
        "address: check VELMORA_STORVIK_COMPOSER_URL";
  } else {
    text += "; the repository was not added";
  }
  return text;
}

Result<HttpRequest> ComposerAddRequest(const std::string& service,
                                       const login::Auth& auth,
                                       const ComposerRepo& repo) {
  const std::string scheme =
      util::ToLower(service.substr(0, service.find(':')));
  const std::string host = HostOf(service);
  if (host.empty() ||
      !(scheme == "https" || (scheme == "http" && IsLoopback(host)))) {
    return MakeError("the Composer service address " + service +
                     " is not an https:// address");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = service;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.headers["Authorization"] =
      "Basic " +
      util::Base64Encode(StorvikUser(auth) + ":" + StorvikPassword(auth));
  std::vector<std::string> fields = {FormField("name", repo.name),
                                     FormField("url", repo.url)};
  if (!repo.username.empty() && !repo.password.empty()) {
    fields.push_back(FormField("user", repo.username));
    fields.push_back(FormField("pass", repo.password));
  }
  request.body = util::Join(fields, "&");
  request.timeout = kComposerTimeout;
  // The request carries the Storvik and repository passwords.
  request.follow_redirects = false;
  request.connect_timeout = kComposerConnectTimeout;
  return request;
}

void ComposerAdd(Seams& seams, const login::Auth& auth,
                 const std::vector<std::string>& args,
                 const std::string& username, const std::string& password) {
  if (args.size() < 2) term::Fatalln(seams, {kComposerMissingArgs});
  Result<HttpRequest> request = ComposerAddRequest(
      settings::Get(*seams.environ, settings::Setting::STORVIK_COMPOSER_URL),
      auth, {args[0], args[1], username, password});
  if (!request.ok()) {
    term::Fatalln(seams, {kComposerBuildFailed, ErrorText(request.error())});
  }
  HttpResponse response = seams.http->Send(request.value());
  // Checked before the status, since a send that failed has no HTTP status to judge.
  if (response.error) {
    term::Fatalln(seams, {kComposerSendFailed, ErrorText(response.error)});
  }
  if (response.status < 200 || response.status > 299) {
    term::Fatalln(
        seams, {kComposerRefused,
                ComposerRefusal(request->url, response.status, response.body)});
  }
}

}  // namespace quorin::artifacts

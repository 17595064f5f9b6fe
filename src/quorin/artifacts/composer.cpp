#include "quorin/artifacts/composer.h"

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

std::string FormField(const std::string& key, const std::string& value) {
  return util::FormEscape(key) + "=" + util::FormEscape(value);
}

}  // namespace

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
  if (response.error) {
    term::Fatalln(seams, {kComposerSendFailed, ErrorText(response.error)});
  }
}

}  // namespace quorin::artifacts

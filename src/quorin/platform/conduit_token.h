#pragma once

// The one Conduit call made at login: user.whoami with the pasted token,
// which both checks the token and tells who it belongs to.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::platform {

struct ConduitUserData {
  std::string Image;
  std::string Phid;
  std::string PrimaryEmail;
  std::string RealName;
  std::vector<std::string> Roles;
  std::string URI;
  std::string UserName;
};

struct WhoAmIResponse {
  // nullopt for JSON null; a string as it is; other values as JSON text.
  std::optional<std::string> ErrorCode;
  std::optional<std::string> ErrorInfo;
  std::optional<ConduitUserData> Result;
};

class ConduitClient {
 public:
  ConduitClient(std::string url, std::string token)
      : Url(std::move(url)), Token(std::move(token)) {}

  // Posts the token as the form field "api.token" and keeps the answer's
  // body; the HTTP status is not examined. The call ends after
  // `total_limit`, and a redirect is not followed (it would carry the token
  // elsewhere).
  ConduitClient& Call(HttpTransport& http,
                      std::chrono::milliseconds total_limit);
  // The kept error, or the body decoded into `target`.
  Error Into(WhoAmIResponse* target) const;

  std::string Url;
  std::string Token;

 private:
  Error err_;
  std::string body_;
};

}  // namespace quorin::platform

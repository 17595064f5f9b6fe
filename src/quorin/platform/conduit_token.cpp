/*
 * Posts the token to Conduit and decodes the answer in two steps that share state in the client.
 * Call sends the request and keeps either the transport error or the body; Into returns that error
 * if there is one, and otherwise parses the body. Call returns the client itself so that the two
 * can be chained.
 */
#include "quorin/platform/conduit_token.h"

#include <nlohmann/json.hpp>

#include "quorin/util/strings.h"

namespace quorin::platform {
namespace {

using nlohmann::json;

// An absent key and a JSON null both give nullopt. The string "bad" comes back without quotes,
// while the number 7 becomes "7".
std::optional<std::string> AnyValue(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Throws a json exception when the value is present but not a string; Into catches it and returns
// it as an error.
std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

ConduitClient& ConduitClient::Call(HttpTransport& http,
                                   std::chrono::milliseconds total_limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = Url;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = "api.token=" + util::FormEscape(Token);
  request.timeout = total_limit;
  request.follow_redirects = false;
  HttpResponse response = http.Send(request);
  if (response.error) {
    err_ = response.error;
  } else {
    body_ = std::move(response.body);
  }
  return *this;
}

Error ConduitClient::Into(WhoAmIResponse* target) const {
  if (err_) return err_;
  try {
    json j = json::parse(body_);
    if (!j.is_object()) return MakeError("conduit answer is not a JSON object");
    // Filled locally and moved into `target` at the end, so a wrong type found halfway leaves the
    // caller's object as it was.
    WhoAmIResponse out;
    out.ErrorCode = AnyValue(j, "error_code");
    out.ErrorInfo = AnyValue(j, "error_info");
    auto result = j.find("result");
    if (result != j.end() && !result->is_null()) {
      ConduitUserData user;
      user.Image = StringField(*result, "image");
      user.Phid = StringField(*result, "phid");
      user.PrimaryEmail = StringField(*result, "primaryEmail");
      user.RealName = StringField(*result, "realName");
      auto roles = result->find("roles");
      if (roles != result->end() && !roles->is_null()) {
        user.Roles = roles->get<std::vector<std::string>>();
      }
      user.URI = StringField(*result, "uri");
      user.UserName = StringField(*result, "userName");
      out.Result = std::move(user);
    }
    *target = std::move(out);
    return nullptr;
  } catch (const json::exception& e) {
    return MakeError(e.what());
  }
}

}  // namespace quorin::platform

/*
 * Sends JSON and form requests to one named cloud service through the HTTP seam and turns the
 * answers into ApiReply values. The public calls set method, body and content type, then pass to
 * Send, which adds the shared headers, time limits and logging. A refusal by the server is still a
 * successful Result, so the caller tells it apart with ok() and can word it with Refused, which
 * takes the detail from ApiErrorMessage.
 */
#include "quorin/credential/cloud_http.h"

#include "quorin/diag/log.h"
#include "quorin/util/settings.h"

namespace quorin::credential {
namespace {

// Text that is not a number or overflows makes stoll throw, and it falls back to 30000 ms just as
// zero and negative values do.
std::chrono::milliseconds ApiTimeout(const Environ& environ) {
  const std::string text =
      settings::Get(environ, settings::Setting::CLOUD_API_TIMEOUT_MS);
  try {
    long long ms = std::stoll(text);
    if (ms > 0) return std::chrono::milliseconds(ms);
  } catch (const std::exception&) {
  }
  return std::chrono::milliseconds(30000);
}

// Gives "" for a number, so a numeric "code" such as 403 is left out of messages.
std::string Text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

// The contains check must come first, because operator[] on a const object requires the key to
// exist. A "status" of "DENIED" with the message "no access" gives "DENIED: no access".
std::string ApiErrorMessage(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("error")) return "";
  const nlohmann::json& error = body["error"];
  if (error.is_object()) {
    // Google {"error": {"code", "message", "status"}}, ARM and Graph
    // {"error": {"code", "message"}}.
    std::string code = Text(error.value("status", nlohmann::json()));
    if (code.empty()) code = Text(error.value("code", nlohmann::json()));
    std::string message = Text(error.value("message", nlohmann::json()));
    if (code.empty()) return message;
    return message.empty() ? code : code + ": " + message;
  }
  // OAuth {"error": "...", "error_description": "..."}.
  std::string code = Text(error);
  std::string description =
      Text(body.value("error_description", nlohmann::json()));
  return description.empty() ? code : code + ": " + description;
}

std::string JoinUrl(const std::string& base, const std::string& path) {
  // Also keeps back() and front() below from being called on an empty string.
  if (base.empty() || path.empty()) return base + path;
  const bool base_slash = base.back() == '/';
  const bool path_slash = path.front() == '/';
  if (base_slash && path_slash) return base + path.substr(1);
  if (!base_slash && !path_slash) return base + "/" + path;
  return base + path;
}

CloudApi::CloudApi(Seams& seams, std::string service)
    : seams_(seams), service_(std::move(service)) {}

Result<ApiReply> CloudApi::Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return Send(std::move(request));
}

Result<ApiReply> CloudApi::PostJson(const std::string& url,
                                    const nlohmann::json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers["Content-Type"] = "application/json";
  request.body = body.dump();
  return Send(std::move(request));
}

Result<ApiReply> CloudApi::PutJson(const std::string& url,
                                   const nlohmann::json& body) {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers["Content-Type"] = "application/json";
  request.body = body.dump();
  return Send(std::move(request));
}

Result<ApiReply> CloudApi::PostForm(const std::string& url,
                                    const FormFields& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = FormBody(fields);
  return Send(std::move(request));
}

Result<ApiReply> CloudApi::Send(HttpRequest request) {
  request.headers["Accept"] = "application/json";
  if (!bearer_.empty()) request.headers["Authorization"] = "Bearer " + bearer_;
  request.timeout = ApiTimeout(*seams_.environ);
  // A total limit of 30000 ms leaves 10000 for connecting, while one of 4000 leaves 4000.
  request.connect_timeout =
      std::min(request.timeout, std::chrono::milliseconds(10000));
  // Method and address only: bodies and headers carry codes and tokens.
  diag::log::Infoln({service_ + ":", request.method, request.url});
  HttpResponse response = seams_.http->Send(request);
  if (response.error) {
    return MakeError(service_ + ": " + ErrorText(response.error));
  }
  ApiReply reply;
  reply.status = response.status;
  // Parses without exceptions: a body that is not JSON, such as an HTML error page, becomes null
  // and the status is still reported.
  reply.body = nlohmann::json::parse(response.body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  diag::log::Infoln({service_ + ": HTTP", std::to_string(reply.status)});
  return reply;
}

// Without a message in the body the text ends after the HTTP status.
Error CloudApi::Refused(const std::string& what, const ApiReply& reply) const {
  std::string message = ApiErrorMessage(reply.body);
  std::string text = service_ + " refused " + what + " (HTTP " +
                     std::to_string(reply.status) + ")";
  return MakeError(message.empty() ? text : text + ": " + message);
}

}  // namespace quorin::credential

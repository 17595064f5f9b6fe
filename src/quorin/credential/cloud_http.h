#pragma once

// JSON calls to the cloud providers' APIs through the HTTP seam, each bounded
// by CLOUD_API_TIMEOUT_MS, with errors that name the service.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "quorin/credential/oauth_pkce.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::credential {

struct ApiReply {
  long status = 0;
  nlohmann::json body;  // null when the body is not JSON
  bool ok() const { return status >= 200 && status < 300; }
};

class CloudApi {
 public:
  // `service` names the server in messages, e.g. "Google IAM".
  CloudApi(Seams& seams, std::string service);

  void SetBearer(const std::string& token) { bearer_ = token; }

  // A transport failure is an error; any HTTP status is a reply.
  Result<ApiReply> Get(const std::string& url);
  Result<ApiReply> PostJson(const std::string& url, const nlohmann::json& body);
  Result<ApiReply> PutJson(const std::string& url, const nlohmann::json& body);
  Result<ApiReply> PostForm(const std::string& url, const FormFields& fields);

  // "<service> refused <what> (HTTP <status>): <message from the body>".
  Error Refused(const std::string& what, const ApiReply& reply) const;

 private:
  Result<ApiReply> Send(HttpRequest request);

  Seams& seams_;
  std::string service_;
  std::string bearer_;
};

// The error text a Google, Microsoft Graph, ARM or OAuth error body carries;
// "" when it has none.
std::string ApiErrorMessage(const nlohmann::json& body);

// `base` with `path` appended, without doubling or dropping the slash.
std::string JoinUrl(const std::string& base, const std::string& path);

}  // namespace quorin::credential

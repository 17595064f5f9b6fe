#pragma once

// OAuth 2.0 pieces shared by the cloud sign-in flows: random state and PKCE
// verifiers, the S256 challenge, form bodies and query strings.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::credential {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Base64url without padding (RFC 4648 section 5), as PKCE uses it.
std::string Base64Url(std::string_view data);

// `bytes` bytes from the system's secure random source, base64url-encoded.
// 32 bytes give a 43-character PKCE verifier.
std::string RandomUrlToken(size_t bytes);

// BASE64URL(SHA-256(verifier)), the "S256" code challenge.
std::string PkceChallengeS256(std::string_view verifier);

// "k1=v1&k2=v2" with each key and value form-escaped.
std::string FormBody(const FormFields& fields);

// The decoded fields of a query string or form body; for a key given several
// times the first value is kept.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// Percent-decoding with '+' read as a blank; malformed escapes stay as they
// are.
std::string QueryUnescape(std::string_view text);

struct AuthorizationRequest {
  std::string endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string state;
  std::string code_challenge;
  FormFields extra;  // provider-specific parameters, e.g. prompt
};

// The authorization-code request URL: response_type=code, client, redirect,
// space-joined scopes, state and the S256 challenge, then `extra`.
std::string BuildAuthorizationUrl(const AuthorizationRequest& request);

}  // namespace quorin::credential

/*
 * Makes the strings that an OAuth sign-in with PKCE sends and decodes the ones that come back.
 * Random tokens and challenges both end in Base64Url, while the authorization URL gets its query
 * from FormBody. ParseQuery undoes that encoding, splitting first and unescaping afterwards. The
 * functions share no state.
 */
#include "quorin/credential/oauth_pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "quorin/util/strings.h"

namespace quorin::credential {

std::string Base64Url(std::string_view data) {
  std::string text = util::Base64Encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  // '+' and '/' have meanings of their own in URLs; a '+' would be read back as a blank by
  // QueryUnescape.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string RandomUrlToken(size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes returns 1 only on success, so with any other result the buffer must not become a
  // token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()),
                 static_cast<int>(raw.size())) != 1) {
    // Without a random source no sign-in can be made safe; this does not
    // happen on a working system.
    throw std::runtime_error("the system's random source failed");
  }
  return Base64Url(raw);
}

std::string PkceChallengeS256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(),
             nullptr);
  // The digest is raw binary and may contain zero bytes, hence the explicit length: 32 bytes,
  // which encode to 43 characters.
  return Base64Url(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string FormBody(const FormFields& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += util::FormEscape(key) + "=" + util::FormEscape(value);
  }
  return body;
}

std::string QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The output is not scanned again, so "%2541" becomes
      // "%41" and not "A".
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> fields;
  // Splitting comes before unescaping, so an escaped "%26" stays inside its value instead of
  // starting a new field.
  for (const std::string& pair : util::Split(query, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without a '=', `eq` is npos and substr takes the whole piece: "flag" becomes a key with an
    // empty value.
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value =
        eq == std::string::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    // emplace leaves an existing key alone, which is what makes the first value win.
    fields.emplace(std::move(key), std::move(value));
  }
  return fields;
}

std::string BuildAuthorizationUrl(const AuthorizationRequest& request) {
  FormFields fields = {
      {"response_type", "code"},
      {"client_id", request.client_id},
      {"redirect_uri", request.redirect_uri},
      {"scope", util::Join(request.scopes, " ")},
      {"state", request.state},
      {"code_challenge", request.code_challenge},
      {"code_challenge_method", "S256"},
  };
  // Appended without looking for duplicates: a name already listed above is sent twice, not
  // replaced.
  fields.insert(fields.end(), request.extra.begin(), request.extra.end());
  const char* sep = request.endpoint.find('?') == std::string::npos ? "?" : "&";
  return request.endpoint + sep + FormBody(fields);
}

}  // namespace quorin::credential

#pragma once

// ACME version 2 (RFC 8555) client: directory, nonces, account lookup and
// creation, order → authorisation → HTTP-01 challenge → finalize → chain
// download. Every request goes through the HttpTransport seam and is
// bounded; polling is bounded by a number of attempts.

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quorin/ci/acme_jws.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci::acme {

struct ClientOptions {
  std::string directory_url;
  HttpTls tls;  // empty: the system's trust store
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // Orders and authorisations are polled this often, this many times.
  std::chrono::milliseconds poll_interval{1000};
  int poll_attempts = 120;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Told a line for each step and each wait, so a long wait says what it
  // waits for; unset: nothing is told.
  std::function<void(const std::string&)> progress;
};

struct Account {
  std::string url;      // the key id of every later request
  nlohmann::json body;  // the account object as the server returned it
};

// Serves the HTTP-01 resources while a challenge is answered.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual void Provide(const std::string& token, const std::string& body) = 0;
  virtual void Remove(const std::string& token) = 0;
};

struct Issued {
  std::string chain_pem;  // the certificate followed by its issuers
  std::string key_pem;    // its new private key, PKCS #1
};

// Either a certificate or, for each domain whose validation failed, the
// reason the server gave.
struct Outcome {
  std::optional<Issued> issued;
  std::map<std::string, std::string> failures;
};

class Client {
 public:
  Client(HttpTransport& http, ClientOptions options);

  // The account of `key`, found with onlyReturnExisting; nullopt when the
  // server has none.
  Result<std::optional<Account>> FindAccount(const RsaKey& key);
  // A new account for `key`, agreeing to the terms of service.
  Result<Account> CreateAccount(const RsaKey& key, const std::string& email);
  Result<Outcome> Obtain(const RsaKey& key, const std::string& kid,
                         const std::string& domain,
                         ChallengeResponder& responder);

 private:
  struct Answer {
    long status = 0;
    nlohmann::json body;
    std::string text;
    std::string location;
  };
  Error LoadDirectory();
  Result<std::string> Url(const std::string& name);
  Result<std::string> Nonce();
  // A signed POST; `payload` nullopt is POST-as-GET. A badNonce answer is
  // retried, a bounded number of times, with the fresh nonce it carries.
  // A success answer that is no JSON object is an error unless `accept`
  // asks for another type.
  Result<Answer> Post(const RsaKey& key, const std::string& kid,
                      const std::string& url,
                      const std::optional<nlohmann::json>& payload,
                      const std::string& accept = "");
  // Re-reads `url` until its "status" leaves "pending"/"processing".
  Result<Answer> Poll(const RsaKey& key, const std::string& kid,
                      const std::string& url, Answer answer);
  std::optional<std::string> Authorize(const RsaKey& key,
                                       const std::string& kid,
                                       const std::string& url,
                                       ChallengeResponder& responder,
                                       Error& error);

  HttpTransport& http_;
  ClientOptions options_;
  nlohmann::json directory_;
  std::string nonce_;
};

// The string member `key` of a JSON object; "" when it is absent, of
// another type, or `object` is no object.
std::string Text(const nlohmann::json& object, const char* key);
// The array member `key`; empty when absent or of another type.
nlohmann::json List(const nlohmann::json& object, const char* key);

// "<type>: <detail>" of an RFC 7807 problem document.
std::string ProblemText(const nlohmann::json& problem);

}  // namespace quorin::ci::acme

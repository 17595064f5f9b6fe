/*
 * Speaks ACME (RFC 8555) to a certificate server: it finds or creates an account and takes an
 * order for one domain through to a PEM chain. Obtain drives the order: Authorize answers the
 * http-01 challenges, then a CSR made with a fresh key is sent and Poll waits for the order to
 * settle. Signed requests go through Post, which spends one nonce per request, keeps the one an
 * answer carries for the next, and retries when a nonce is refused. The directory is fetched on
 * first need and then kept. Failures come back as errors, except that an authorization the server
 * turns down is reported in the outcome.
 */
#include "quorin/ci/acme_client.h"

#include <cctype>
#include <thread>

#include "quorin/util/strings.h"
#include "quorin/util/utf8.h"

namespace quorin::ci::acme {
namespace {

using json = nlohmann::json;

constexpr const char* kJoseJson = "application/jose+json";
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr const char* kNoAccount =
    "urn:ietf:params:acme:error:accountDoesNotExist";

// RFC 8555 asks a client to retry a badNonce answer with the nonce it
// carries; servers reject some nonces on purpose (pebble 5% by default), so
// a few in a row happen.
constexpr int kBadNonceRetries = 5;

// Any other status ends polling, a missing one included, so callers of Poll have to check for
// "valid" themselves.
bool Pending(const std::string& status) {
  return status == "pending" || status == "processing";
}

// A base64url nonce: anything else would be copied into the signed header.
bool NonceText(const std::string& nonce) {
  if (nonce.empty() || nonce.size() > 512) return false;
  for (unsigned char c : nonce) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// The start of an answer that is not what ACME sends, shown safely.
std::string Excerpt(const std::string& body) {
  const size_t kShown = 80;
  // The cut comes before the escaping, so it cannot split an escape sequence; the escaped text may
  // be longer than 80 bytes.
  std::string out = util::EscapeForTerminal(body.substr(0, kShown));
  if (body.size() > kShown) out += "…";
  return out;
}

}  // namespace

// A missing key, a value of another type and a body that failed to parse all give "", so callers
// need only one test for absence.
std::string Text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

json List(const json& object, const char* key) {
  if (!object.is_object()) return json::array();
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return json::array();
  return *it;
}

std::string ProblemText(const json& problem) {
  // The replace handler matters because dump would otherwise throw on text that is not UTF-8. A
  // null problem comes out as "null".
  if (!problem.is_object())
    return problem.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string type = Text(problem, "type");
  const std::string detail = Text(problem, "detail");
  if (type.empty()) return detail;
  return detail.empty() ? type : type + ": " + detail;
}

Client::Client(HttpTransport& http, ClientOptions options)
    : http_(http), options_(std::move(options)) {
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
    };
  }
}

Error Client::LoadDirectory() {
  // directory_ is set only after the checks below pass, so a failed load leaves it null and the
  // next call tries again.
  if (!directory_.is_null()) return nullptr;
  HttpRequest request;
  request.url = options_.directory_url;
  request.timeout = options_.request_timeout;
  request.connect_timeout = options_.connect_timeout;
  request.tls = options_.tls;
  HttpResponse response = http_.Send(request);
  if (response.error) return response.error;
  if (response.status != 200) {
    return MakeError("the ACME directory " + options_.directory_url +
                     " answered HTTP " + std::to_string(response.status));
  }
  json directory = json::parse(response.body, nullptr, false);
  if (!directory.is_object() || !directory.contains("newNonce") ||
      !directory.contains("newAccount") || !directory.contains("newOrder")) {
    return MakeError(options_.directory_url + " is not an ACME v2 directory");
  }
  directory_ = std::move(directory);
  return nullptr;
}

Result<std::string> Client::Url(const std::string& name) {
  Error err = LoadDirectory();
  if (err) return err;
  // On a mutable object, operator[] adds a null member for an unknown name; the string check then
  // turns that into the error.
  const json& url = directory_[name];
  if (!url.is_string()) {
    return MakeError("the ACME directory " + options_.directory_url +
                     " has no " + name);
  }
  return url.get<std::string>();
}

Result<std::string> Client::Nonce() {
  // A nonce is good for one request, so taking it also empties the member.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  Result<std::string> url = Url("newNonce");
  if (!url.ok()) return url.error();
  HttpRequest request;
  request.url = url.value();
  request.timeout = options_.request_timeout;
  request.connect_timeout = options_.connect_timeout;
  request.tls = options_.tls;
  HttpResponse response = http_.Send(request);
  if (response.error) return response.error;
  const std::string nonce = response.Header("replay-nonce");
  if (nonce.empty()) {
    return MakeError(url.value() + " gave no Replay-Nonce (HTTP " +
                     std::to_string(response.status) + ")");
  }
  if (!NonceText(nonce)) {
    return MakeError("the ACME server " + url.value() +
                     " gave a Replay-Nonce that is not base64url text: \"" +
                     Excerpt(nonce) + "\"");
  }
  return nonce;
}

Result<Client::Answer> Client::Post(const RsaKey& key, const std::string& kid,
                                    const std::string& url,
                                    const std::optional<json>& payload,
                                    const std::string& accept) {
  // With five retries a request is sent at most six times: attempts 0 to 4 may continue on
  // badNonce, attempt 5 returns the error. The body is signed anew each time because the nonce is
  // part of what is signed.
  for (int attempt = 0;; ++attempt) {
    Result<std::string> nonce = Nonce();
    if (!nonce.ok()) return nonce.error();
    Result<std::string> body =
        SignedBody(key, url, nonce.value(), kid, payload);
    if (!body.ok()) return body.error();
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body.value();
    request.headers["Content-Type"] = kJoseJson;
    if (!accept.empty()) request.headers["Accept"] = accept;
    request.timeout = options_.request_timeout;
    request.connect_timeout = options_.connect_timeout;
    // An ACME signature covers the url it was made for, so the same body sent on to another
    // address would not be valid there.
    request.follow_redirects = false;
    request.tls = options_.tls;
    HttpResponse response = http_.Send(request);
    if (response.error) return response.error;
    // A nonce that is no base64url is not used; the next request fetches
    // one, and that check names the server.
    nonce_ = response.Header("replay-nonce");
    // This comes before the status check, so a retry after badNonce signs with the nonce the
    // refusal itself carried.
    if (!NonceText(nonce_)) nonce_.clear();
    Answer answer;
    answer.status = response.status;
    answer.text = response.body;
    answer.location = response.Header("location");
    answer.body = json::parse(response.body, nullptr, false);
    if (answer.status >= 400) {
      if (attempt < kBadNonceRetries &&
          Text(answer.body, "type") == kBadNonce) {
        continue;
      }
      return MakeError(
          url + " answered HTTP " + std::to_string(answer.status) + ": " +
          (answer.body.is_object() ? ProblemText(answer.body)
                                   : "\"" + Excerpt(answer.text) + "\""));
    }
    // Every answer but the certificate chain is a JSON object; anything
    // else came from something in between (a captive portal, a proxy).
    if (accept.empty() && !answer.body.is_object()) {
      return MakeError("the ACME server " + url + " answered HTTP " +
                       std::to_string(answer.status) +
                       " with something that is not an ACME JSON object "
                       "(a proxy or captive portal in between?): \"" +
                       Excerpt(answer.text) + "\"");
    }
    return answer;
  }
}

Result<Client::Answer> Client::Poll(const RsaKey& key, const std::string& kid,
                                    const std::string& url, Answer answer) {
  // The answer passed in is judged first, so a settled one returns without a wait or a request.
  // With poll_attempts at 3, attempts 0, 1 and 2 each sleep and fetch; if the status is still
  // pending at attempt 3, the error says "after 3 checks".
  for (int attempt = 0; Pending(Text(answer.body, "status")); ++attempt) {
    if (attempt >= options_.poll_attempts) {
      return MakeError(url + " stayed " + Text(answer.body, "status") +
                       " after " + std::to_string(attempt) + " checks");
    }
    if (options_.progress) {
      options_.progress("Waiting for the ACME server: " + url + " is " +
                        Text(answer.body, "status") + " (check " +
                        std::to_string(attempt + 1) + " of " +
                        std::to_string(options_.poll_attempts) + ")");
    }
    options_.sleep(options_.poll_interval);
    Result<Answer> next = Post(key, kid, url, std::nullopt);
    if (!next.ok()) return next.error();
    answer = next.value();
  }
  return answer;
}

Result<std::optional<Account>> Client::FindAccount(const RsaKey& key) {
  Result<std::string> url = Url("newAccount");
  if (!url.ok()) return url.error();
  // The kid is empty because the account URL is not known yet; it is what this request asks for.
  Result<Answer> answer =
      Post(key, "", url.value(), json{{"onlyReturnExisting", true}});
  if (!answer.ok()) {
    // The problem type is in the message; a missing account is no error.
    if (ErrorText(answer.error()).find(kNoAccount) != std::string::npos) {
      return std::optional<Account>();
    }
    return answer.error();
  }
  if (answer->location.empty()) {
    return MakeError(url.value() + " gave no account URL");
  }
  return std::optional<Account>(Account{answer->location, answer->body});
}

Result<Account> Client::CreateAccount(const RsaKey& key,
                                      const std::string& email) {
  Result<std::string> url = Url("newAccount");
  if (!url.ok()) return url.error();
  json payload{{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array({"mailto:" + email});
  Result<Answer> answer = Post(key, "", url.value(), payload);
  if (!answer.ok()) return answer.error();
  if (answer->location.empty()) {
    return MakeError(url.value() + " gave no account URL");
  }
  return Account{answer->location, answer->body};
}

// There are three results, so the caller must look at error first. If it is set, a request failed
// or the answer was unusable, and nullopt means nothing. If it is unset, nullopt means the
// authorization is valid, and a string is the reason the domain could not be authorized.
std::optional<std::string> Client::Authorize(const RsaKey& key,
                                             const std::string& kid,
                                             const std::string& url,
                                             ChallengeResponder& responder,
                                             Error& error) {
  Result<Answer> authz = Post(key, kid, url, std::nullopt);
  if (!authz.ok()) {
    error = authz.error();
    return std::nullopt;
  }
  if (Text(authz->body, "status") == "valid") return std::nullopt;
  json challenge;
  for (const json& c : List(authz->body, "challenges")) {
    if (Text(c, "type") == "http-01") challenge = c;
  }
  if (!challenge.is_object()) {
    return std::string("no http-01 challenge offered");
  }
  const std::string token = Text(challenge, "token");
  const std::string challenge_url = Text(challenge, "url");
  if (token.empty() || challenge_url.empty()) {
    error = MakeError("the ACME server's authorization " + url +
                      " offers an http-01 challenge without a token or url");
    return std::nullopt;
  }
  // The response has to be in place before the next request, since the server may fetch it as soon
  // as the challenge is started.
  responder.Provide(token, KeyAuthorization(token, key));
  // The empty object tells the server to begin; the nullopt used elsewhere only reads the
  // resource.
  Result<Answer> started = Post(key, kid, challenge_url, json::object());
  // Poll starts from the authorization as it was before the challenge began. If that was
  // "pending", it waits once and then fetches the new state.
  Result<Answer> done = started.ok() ? Poll(key, kid, url, authz.value())
                                     : Result<Answer>(started.error());
  // Runs whether the challenge passed or failed, which is why the error is looked at only
  // afterwards.
  responder.Remove(token);
  if (!done.ok()) {
    error = done.error();
    return std::nullopt;
  }
  if (Text(done->body, "status") == "valid") return std::nullopt;
  // The challenge carries the reason; fall back to the authorisation's.
  for (const json& c : List(done->body, "challenges")) {
    if (c.is_object() && c.contains("error")) return ProblemText(c["error"]);
  }
  return "authorization " + Text(done->body, "status") + " at " + url;
}

Result<Outcome> Client::Obtain(const RsaKey& key, const std::string& kid,
                               const std::string& domain,
                               ChallengeResponder& responder) {
  Result<std::string> new_order = Url("newOrder");
  if (!new_order.ok()) return new_order.error();
  json identifiers = json::array({json{{"type", "dns"}, {"value", domain}}});
  Result<Answer> order =
      Post(key, kid, new_order.value(), json{{"identifiers", identifiers}});
  if (!order.ok()) return order.error();
  // Polling needs this address later, and it comes in the Location header, not in the order's
  // body.
  const std::string order_url = order->location;
  if (order_url.empty())
    return MakeError(new_order.value() + " gave no order URL");

  Outcome outcome;
  for (const json& authz : List(order->body, "authorizations")) {
    if (!authz.is_string()) continue;
    Error err;
    std::optional<std::string> failure =
        Authorize(key, kid, authz.get<std::string>(), responder, err);
    if (err) return err;
    if (failure) outcome.failures[domain] = *failure;
  }
  // A refused authorization returns before any certificate key is made, with issued left unset.
  if (!outcome.failures.empty()) return outcome;

  // The certificate gets a key of its own; the account key only signs requests.
  Result<RsaKey> cert_key = RsaKey::Generate(2048);
  if (!cert_key.ok()) return cert_key.error();
  Result<std::string> csr = CsrDer(cert_key.value(), domain);
  if (!csr.ok()) return csr.error();
  const std::string finalize = Text(order->body, "finalize");
  if (finalize.empty()) {
    return MakeError("the ACME server's order " + order_url +
                     " names no finalize url");
  }
  Result<Answer> finalized =
      Post(key, kid, finalize, json{{"csr", Base64Url(csr.value())}});
  if (!finalized.ok()) return finalized.error();
  // The answer to finalize is the order itself, so if it is already "valid" there is no wait.
  Result<Answer> ready = Poll(key, kid, order_url, finalized.value());
  if (!ready.ok()) return ready.error();
  if (Text(ready->body, "status") != "valid") {
    // find is usable here because Post, called without an accept type, lets only JSON objects
    // through.
    const auto error = ready->body.find("error");
    return MakeError("the order " + order_url + " ended " +
                     Text(ready->body, "status") + ": " +
                     ProblemText(error == ready->body.end() ? json() : *error));
  }
  const std::string cert_url = Text(ready->body, "certificate");
  if (cert_url.empty()) {
    return MakeError("the ACME server's order " + order_url +
                     " is valid but names no certificate url");
  }
  // Naming an accept type switches off the JSON check in Post, so the PEM marker is tested below
  // instead.
  Result<Answer> chain = Post(key, kid, cert_url, std::nullopt,
                              "application/pem-certificate-chain");
  if (!chain.ok()) return chain.error();
  if (chain->text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return MakeError(cert_url + " gave no PEM certificate chain");
  }
  // The private key has lived only in memory so far, so the caller must store it along with the
  // chain or the certificate is useless.
  outcome.issued = Issued{chain->text, cert_key->Pkcs1Pem()};
  return outcome;
}

}  // namespace quorin::ci::acme

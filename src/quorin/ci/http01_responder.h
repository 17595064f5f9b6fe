#pragma once

// The HTTP-01 responder: a small HTTP server that answers
// GET /.well-known/acme-challenge/<token> with the key authorisation while
// a challenge is open. Let's Encrypt validates on port 80 only; the
// listening port is a setting (ACME_HTTP01_LISTEN), so a responder on
// another port needs port 80 forwarded to it.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quorin/ci/acme_client.h"
#include "quorin/util/error.h"

namespace quorin::ci {

class Http01Responder final : public acme::ChallengeResponder {
 public:
  // Connections are served all at once, each given `per_connection` from
  // its accept to send its request, so idle peers on the open port cannot
  // hold up the validator.
  explicit Http01Responder(
      std::chrono::milliseconds per_connection = std::chrono::seconds(3))
      : per_connection_(per_connection) {}
  ~Http01Responder() override;
  Http01Responder(const Http01Responder&) = delete;
  Http01Responder& operator=(const Http01Responder&) = delete;

  // `listen` is "host:port" or ":port" (all interfaces).
  Error Start(const std::string& listen);
  void Stop();
  int port() const { return port_; }

  void Provide(const std::string& token, const std::string& body) override;
  void Remove(const std::string& token) override;

 private:
  void Serve();
  std::string Answer(const std::string& request);

  std::chrono::milliseconds per_connection_;

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
};

}  // namespace quorin::ci

#pragma once

// A one-purpose HTTP listener on 127.0.0.1 for OAuth redirects: the browser
// comes back to it with the authorization code. It answers one request per
// connection, reading every open connection at once, and serves on the
// calling thread until the handler says it is done or a deadline passes, so
// an abandoned sign-in never waits forever.

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "quorin/util/error.h"

namespace quorin::credential {

struct CallbackRequest {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
};

struct CallbackReply {
  int status = 200;
  std::string body;   // sent as text/html
  bool done = false;  // stop serving after this reply
};

struct ServeOutcome {
  bool done = false;  // false with no error: the deadline passed
  Error error;
};

class LoopbackCallbackServer {
 public:
  using Handler = std::function<CallbackReply(const CallbackRequest&)>;

  LoopbackCallbackServer();
  // Connections are read all at once, each for at most `per_connection`
  // from its accept, so idle ones cannot hold up the browser's redirect.
  explicit LoopbackCallbackServer(std::chrono::milliseconds per_connection)
      : per_connection_(per_connection) {}
  LoopbackCallbackServer(const LoopbackCallbackServer&) = delete;
  LoopbackCallbackServer& operator=(const LoopbackCallbackServer&) = delete;
  ~LoopbackCallbackServer();

  // Binds 127.0.0.1 on a port the system picks.
  Error Listen();
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

  ServeOutcome Serve(const Handler& handler,
                     std::chrono::steady_clock::time_point deadline);

  void Close();

 private:
  std::chrono::milliseconds per_connection_;
  int fd_ = -1;
  int port_ = 0;
};

// The request line's method and target out of a request head; false when
// the head is not an HTTP request.
bool ParseRequestHead(const std::string& head, CallbackRequest* request);

}  // namespace quorin::credential

#ifndef ONEBOX_HTTP_SERVER_H_
#define ONEBOX_HTTP_SERVER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace onebox {

// One request as a handler sees it: the whole body has arrived and is within
// the server's limit.
// Takes a request's body in the pieces it arrives in, for a route that reads
// it on the way instead of whole once it is in.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual void Feed(std::string_view piece) = 0;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded, without the query string
  std::string query;   // raw text after "?", still URL-encoded
  // In the order received; names as sent (compare without case).
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty when the route's body reader took it.
  std::string body;
  // Byte count of the body the client sent or declared; larger than
  // body.size() only for a request refused as too large.
  size_t body_length = 0;
  // What the route's reader made of the body, when the route has one.
  std::unique_ptr<BodyReader> body_reader;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void Set(int code, std::string content, std::string content_type) {
    status = code;
    body = std::move(content);
    headers.emplace_back("Content-Type", std::move(content_type));
  }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// A route's body reader for a request whose headers have come; null reads
// the body whole into `body`.
using BodyReaderFactory =
    std::function<std::unique_ptr<BodyReader>(const HttpRequest&)>;

// Limits that keep one client from starving or exhausting the server.
struct HttpLimits {
  // The largest request body accepted, in bytes, whatever its content type.
  size_t max_body_bytes = size_t{64} << 20;
  // How long a request may take to arrive in full, from the connection's
  // accept (or the previous answer on a kept-alive one) to the last byte of
  // its body, headers included; also the most a connection may stay silent.
  unsigned request_seconds = 30;
  // Connections open at once. A new one past this closes the oldest that is
  // still waiting for its request, so callers that send theirs at once are
  // always let in.
  unsigned max_connections = 4096;
  // The same, counted for each client address.
  unsigned max_connections_per_address = 1024;
};

class ConnectionWarden;

// The onebox's plain HTTP side on 127.0.0.1 (libmicrohttpd): Conduit, the
// release store, the Composer endpoint. Connections wait in an event loop,
// not on a worker each, so slow or half-sent requests cost a socket only and
// valid callers keep being answered.
class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Adds a route before Listen. `path` ending in "/" matches every path
  // below it; any other path matches exactly. The first matching route of
  // the request's method wins (a GET route also answers HEAD); no route
  // gives 404, a known path with another method 405. `too_large`, when set,
  // answers a request whose body exceeds the limit (its body is empty then);
  // otherwise that gets a plain 413. `reader`, when set, may give a reader
  // that takes the body as it arrives.
  void Route(std::string method, std::string path, HttpHandler handler,
             HttpHandler too_large = nullptr,
             BodyReaderFactory reader = nullptr);

  // Serves HTTPS with this certificate chain and key (PEM) instead of plain
  // HTTP; call before Listen.
  void UseTls(std::string cert_pem, std::string key_pem);

  // Binds `port` (0 picks a free one) and serves on threads of its own.
  // Returns false and sets `error` when the port cannot be bound.
  bool Listen(int port, std::string* error);
  int port() const { return port_; }
  const HttpLimits& limits() const { return limits_; }

  // Lets running handlers finish, closes every connection. Idempotent.
  void Stop();

  struct RouteEntry {
    std::string method;
    std::string path;
    HttpHandler handler;
    HttpHandler too_large;
    BodyReaderFactory reader;
  };
  // The route for a request, null when none matches; `path_known` tells
  // whether some route of another method matches the path.
  const RouteEntry* Find(std::string_view method, std::string_view path,
                         bool* path_known) const;

 private:
  HttpLimits limits_;
  std::vector<RouteEntry> routes_;
  std::string tls_cert_pem_;
  std::string tls_key_pem_;
  std::unique_ptr<ConnectionWarden> warden_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace onebox

#endif  // ONEBOX_HTTP_SERVER_H_

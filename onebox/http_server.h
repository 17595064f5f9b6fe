#ifndef ONEBOX_HTTP_SERVER_H_
#define ONEBOX_HTTP_SERVER_H_

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace onebox {

// The onebox's HTTP side on 127.0.0.1: the team's Conduit and any other
// plain HTTP endpoint, each mounted on routes() before Listen.
class HttpServer {
 public:
  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  httplib::Server& routes() { return *server_; }

  // Binds `port` (0 picks a free one) and serves on a thread of its own.
  // Returns false and sets `error` when the port cannot be bound.
  bool Listen(int port, std::string* error);
  int port() const { return port_; }

  // Waits for running handlers, then stops. Idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace onebox

#endif  // ONEBOX_HTTP_SERVER_H_

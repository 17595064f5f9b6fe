#include "onebox/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "onebox/endpoints.h"

namespace onebox {
namespace {

// httplib notices a stop only between requests, so a worker parked on an
// idle keep-alive connection would hold Stop() for the whole keep-alive
// timeout (5 s). Half-closing the read side of every accepted connection to
// `port` wakes those workers at once with end-of-input, while a request
// being answered still gets its answer written. Runs after the listening
// socket is closed and the gRPC server is down, so every such socket found is
// one of httplib's.
void EndIdleConnections(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local),
                    &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    int listening = 0;
    socklen_t option_length = sizeof(listening);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening,
                   &option_length) == 0 &&
        listening == 0) {
      shutdown(static_cast<int>(fd), SHUT_RD);
    }
  }
  closedir(fds);
}

}  // namespace

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  // httplib's default is SO_REUSEPORT, with which a second onebox could bind
  // the same fixed port and take part of the requests. SO_REUSEADDR alone
  // still allows an immediate restart on that port.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(int port, std::string* error) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(Endpoints::kHost);
  } else if (server_->bind_to_port(Endpoints::kHost, port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    port_ = 0;
    *error = "cannot listen for HTTP on " + Endpoints::HostPort(port);
    return false;
  }
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, loop_ended] {
    server_->listen_after_bind();
    loop_ended->store(true);
  });
  // httplib's stop() is a no-op until the loop runs; waiting here makes an
  // early Stop() effective instead of leaving the thread serving forever.
  while (!server_->is_running() && !loop_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  EndIdleConnections(port_);
  thread_.join();
}

}  // namespace onebox

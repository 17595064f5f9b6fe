#include "quorin/credential/loopback_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorin/credential/oauth_pkce.h"

namespace quorin::credential {
namespace {

// A browser sends its request at once; a connection that stays silent (a
// speculative pre-connect) is dropped after this so others get served.
constexpr std::chrono::milliseconds kRequestReadLimit{5000};
constexpr size_t kMaxHead = 16 * 1024;

using SteadyClock = std::chrono::steady_clock;

int MillisUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - SteadyClock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Polls `fd` for input until `deadline`: 1 ready, 0 timed out, -1 error.
int WaitReadable(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, MillisUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

// Reads up to the blank line that ends the request head; empty on
// timeout, close or a head larger than the limit.
std::string ReadHead(int fd, SteadyClock::time_point deadline) {
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\n") == std::string::npos &&
         data.find("\n\n") == std::string::npos) {
    if (data.size() > kMaxHead || WaitReadable(fd, deadline) <= 0) return "";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to tell it
    sent += static_cast<size_t>(n);
  }
}

void Reply(int fd, const CallbackReply& reply) {
  std::string response =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
      "\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  SendAll(fd, response);
}

}  // namespace

bool ParseRequestHead(const std::string& head, CallbackRequest* request) {
  const size_t line_end = head.find_first_of("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  if (first == std::string::npos || first == 0) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  if (line.compare(second + 1, 5, "HTTP/") != 0) return false;
  std::string target = line.substr(first + 1, second - first - 1);
  if (target.empty() || target[0] != '/') return false;
  request->method = line.substr(0, first);
  const size_t question = target.find('?');
  request->path = target.substr(0, question);
  request->query.clear();
  if (question != std::string::npos) {
    request->query = ParseQuery(std::string_view(target).substr(question + 1));
  }
  return true;
}

LoopbackCallbackServer::~LoopbackCallbackServer() { Close(); }

void LoopbackCallbackServer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string LoopbackCallbackServer::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

Error LoopbackCallbackServer::Listen() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return MakeError(std::string("listen: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    Error err = MakeError("listen tcp 127.0.0.1:0: " +
                          std::string(std::strerror(errno)));
    Close();
    return err;
  }
  port_ = ntohs(address.sin_port);
  return nullptr;
}

ServeOutcome LoopbackCallbackServer::Serve(const Handler& handler,
                                           SteadyClock::time_point deadline) {
  ServeOutcome outcome;
  while (!outcome.done) {
    int ready = WaitReadable(fd_, deadline);
    if (ready == 0) break;
    if (ready < 0) {
      outcome.error = MakeError(std::string("accept: ") + std::strerror(errno));
      break;
    }
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;  // the peer gave up before we took it
    const std::string head = ReadHead(
        client, std::min(deadline, SteadyClock::now() + kRequestReadLimit));
    CallbackRequest request;
    if (!head.empty()) {
      if (ParseRequestHead(head, &request)) {
        CallbackReply reply = handler(request);
        Reply(client, reply);
        outcome.done = reply.done;
      } else {
        Reply(client, CallbackReply{400, "Bad request", false});
      }
    }
    ::close(client);
  }
  return outcome;
}

}  // namespace quorin::credential

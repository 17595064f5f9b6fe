/*
 * Runs a small HTTP listener on the loopback interface that waits for the browser's redirect.
 * Listen must come first, since it sets the port that Address reports and the socket that Serve
 * reads from. Serve parses each request head, passes it to the handler and sends the answer back,
 * until a reply is marked done, the deadline passes or the socket fails.
 */
#include "quorin/credential/loopback_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorin/credential/oauth_pkce.h"
#include "quorin/sys/request_heads.h"

namespace quorin::credential {
namespace {

// A browser sends its request at once; a connection that stays silent (a
// speculative pre-connect) is read alongside the others and dropped after
// this.
constexpr std::chrono::milliseconds kRequestReadLimit{3000};
constexpr size_t kMaxHead = 16 * 1024;

using SteadyClock = std::chrono::steady_clock;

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

std::string ReplyText(const CallbackReply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) + " " +
         Reason(reply.status) +
         "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
}

}  // namespace

// Accepts "GET /?code=c1 HTTP/1.1" and yields method "GET", path "/" and the query code=c1.
// *request is written only after the checks have passed, so a refused head leaves it as it was.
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

// Resetting fd_ makes a second call harmless, which matters because the destructor calls this
// again.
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
  // Port 0 lets the kernel pick a free port; getsockname then reads back the one it chose.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The message is built before Close, which may overwrite errno.
    Error err = MakeError("listen tcp 127.0.0.1:0: " +
                          std::string(std::strerror(errno)));
    Close();
    return err;
  }
  port_ = ntohs(address.sin_port);
  return nullptr;
}

LoopbackCallbackServer::LoopbackCallbackServer()
    : per_connection_(kRequestReadLimit) {}

ServeOutcome LoopbackCallbackServer::Serve(const Handler& handler,
                                           SteadyClock::time_point deadline) {
  sys::HeadLimits limits;
  limits.max_head = kMaxHead;
  limits.per_connection = per_connection_;
  const sys::HeadServeEnd end = sys::ServeRequestHeads(
      fd_, -1, deadline, limits, [&handler](const std::string& head) {
        CallbackRequest request;
        // A malformed request is answered with 400 and does not end the wait.
        if (!ParseRequestHead(head, &request)) {
          return sys::HeadAnswer{
              ReplyText(CallbackReply{400, "Bad request", false}), false};
        }
        const CallbackReply reply = handler(request);
        return sys::HeadAnswer{ReplyText(reply), reply.done};
      });
  ServeOutcome outcome;
  outcome.done = end == sys::HeadServeEnd::kDone;
  // A passed deadline leaves done false and error unset, so callers can tell it from a failure.
  if (end == sys::HeadServeEnd::kFailed) {
    outcome.error = MakeError(std::string("accept: ") + std::strerror(errno));
  }
  return outcome;
}

}  // namespace quorin::credential

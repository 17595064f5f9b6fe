/*
 * Answers HTTP-01 challenge requests from a background thread, using a token table that the owner
 * fills and empties while the server runs. Start checks the address, opens the listening socket
 * and a wake pipe, and starts the thread; Serve passes each request head to Answer, which looks
 * the token up. The table is shared between the two threads and is touched only under mutex_. Stop
 * ends the thread and closes the descriptors, and the destructor calls it as well.
 */
#include "quorin/ci/http01_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "quorin/sys/request_heads.h"

namespace quorin::ci {
namespace {

constexpr const char* kPrefix = "/.well-known/acme-challenge/";
// A validator sends a few hundred bytes at once; a peer that sends more is
// not one.
constexpr size_t kMaxRequest = 8192;

std::string Reply(int status, const std::string& reason,
                  const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

Http01Responder::~Http01Responder() { Stop(); }

Error Http01Responder::Start(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return MakeError("\"" + listen + "\" is not host:port");
  }
  const std::string host = listen.substr(0, colon);
  const std::string port_text = listen.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return MakeError("\"" + listen + "\" is not host:port");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!host.empty() &&
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return MakeError("\"" + host + "\" is not an IPv4 address");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    // The thread has not been started at this point, so Stop merely closes whatever was opened.
    // The error text is taken first because closing may change errno.
    Stop();
    return MakeError("cannot listen on " + listen +
                     " for the HTTP-01 challenge: " + why);
  }
  // With port 0 the system picks the number, so the real one is read back for port().
  socklen_t size = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return nullptr;
}

// The byte on the wake pipe tells the serving loop to end. The join comes before the closing
// because the thread uses these descriptors until it returns. Setting them to -1 makes a second
// call, such as the destructor's, harmless.
void Http01Responder::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Http01Responder::Provide(const std::string& token,
                              const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_[token] = body;
}

void Http01Responder::Remove(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.erase(token);
}

void Http01Responder::Serve() {
  sys::HeadLimits limits;
  limits.max_head = kMaxRequest;
  limits.per_connection = per_connection_;
  sys::ServeRequestHeads(listen_fd_, wake_[0],
                         std::chrono::steady_clock::time_point::max(), limits,
                         [this](const std::string& head) {
                           return sys::HeadAnswer{Answer(head), false};
                         });
}

std::string Http01Responder::Answer(const std::string& request) {
  const std::string line = request.substr(0, request.find_first_of("\r\n"));
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  const std::string method = line.substr(0, first);
  // Without a space the whole line is the method and the path is empty. With only one space the
  // length exceeds what is left and substr takes the rest of the line. Either way the lookup
  // decides, and a miss gives 404.
  const std::string path = first == std::string::npos
                               ? ""
                               : line.substr(first + 1, second - first - 1);
  std::string body;
  bool found = false;
  if ((method == "GET" || method == "HEAD") && path.rfind(kPrefix, 0) == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(path.substr(std::strlen(kPrefix)));
    if (it != tokens_.end()) {
      body = it->second;
      found = true;
    }
  }
  std::string reply =
      found ? Reply(200, "OK", body) : Reply(404, "Not Found", "not found\n");
  // A HEAD reply keeps the headers, including the Content-Length of the body it leaves out; the 4
  // keeps the blank line that ends them.
  if (method == "HEAD") reply.resize(reply.find("\r\n\r\n") + 4);
  return reply;
}

}  // namespace quorin::ci

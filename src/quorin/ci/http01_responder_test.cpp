#include "quorin/ci/http01_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "quorin/sys/curl_transport.h"

namespace quorin::ci {
namespace {

HttpResponse Get(HttpTransport& http, int port, const std::string& path) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = std::chrono::seconds(10);
  return http.Send(request);
}

// Serves exactly the open tokens, many at once, and forgets removed ones.
TEST(Http01Responder, ServesOpenTokensOnly) {
  Http01Responder responder;
  ASSERT_EQ(responder.Start("127.0.0.1:0"), nullptr);
  ASSERT_GT(responder.port(), 0);
  constexpr int kTokens = 500;
  for (int i = 0; i < kTokens; ++i) {
    responder.Provide("tok" + std::to_string(i),
                      "tok" + std::to_string(i) + ".thumb" + std::to_string(i));
  }
  sys::CurlTransport http;
  for (int i = 0; i < kTokens; ++i) {
    HttpResponse r = Get(http, responder.port(),
                         "/.well-known/acme-challenge/tok" + std::to_string(i));
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, "tok" + std::to_string(i) + ".thumb" + std::to_string(i));
  }
  responder.Remove("tok7");
  for (const std::string& path :
       {std::string("/.well-known/acme-challenge/tok7"),
        std::string("/.well-known/acme-challenge/"),
        std::string("/.well-known/acme-challenge/../tok8"), std::string("/"),
        std::string("/tok8")}) {
    HttpResponse r = Get(http, responder.port(), path);
    ASSERT_EQ(r.error, nullptr) << path;
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("thumb"), std::string::npos) << path;
  }
  responder.Stop();
  EXPECT_NE(
      Get(http, responder.port(), "/.well-known/acme-challenge/tok8").error,
      nullptr);
}

// A peer sending an endless header is cut off, and the responder still
// answers the next caller.
TEST(Http01Responder, OversizeRequestIsDropped) {
  Http01Responder responder;
  ASSERT_EQ(responder.Start("127.0.0.1:0"), nullptr);
  responder.Provide("t", "t.k");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(responder.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string junk =
      "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a');
  (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
  char buffer[64];
  // The responder closes without an answer.
  EXPECT_LE(::recv(fd, buffer, sizeof buffer, 0), 0);
  ::close(fd);
  sys::CurlTransport http;
  HttpResponse r = Get(http, responder.port(), "/.well-known/acme-challenge/t");
  ASSERT_EQ(r.error, nullptr);
  EXPECT_EQ(r.body, "t.k");
}

// Fifty peers hold connections open on the responder's port, half of them
// silent, half with a request cut short; the validator's request is still
// answered (each idle peer used to hold the responder for seconds).
TEST(Http01Responder, IdlePeersDoNotDelayTheValidator) {
  Http01Responder responder;
  ASSERT_EQ(responder.Start("127.0.0.1:0"), nullptr);
  responder.Provide("t", "t.k");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(responder.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{2, 0};  // a full backlog must not hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    idle.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        i % 2 == 1) {
      const std::string part = "GET /.well-known/acme-challenge/t HTTP/1.1";
      (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    }
  }
  sys::CurlTransport http;
  HttpResponse r = Get(http, responder.port(), "/.well-known/acme-challenge/t");
  ASSERT_EQ(r.error, nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "t.k");
  for (int fd : idle) ::close(fd);
}

TEST(Http01Responder, BadListenAddressesAreRefused) {
  for (const std::string& listen :
       {std::string("8080"), std::string(":x"), std::string(":70000"),
        std::string("host.example:80")}) {
    Http01Responder responder;
    EXPECT_NE(responder.Start(listen), nullptr) << listen;
  }
}

}  // namespace
}  // namespace quorin::ci

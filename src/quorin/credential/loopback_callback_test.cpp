/*
 * Runs the request-head parser on literal strings, then the listener over real loopback sockets.
 * In the tests with a client, Serve runs on the test's own thread while a std::async task sends
 * the requests, so the handler can write the test's locals without a lock. Listen has to succeed
 * before the client starts, because the port is known only from then on. The client's statuses
 * come back through its future, which is read after Serve has returned.
 */
#include "quorin/credential/loopback_callback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace quorin::credential {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// One head and what it should parse to. For a refused head (`ok` false) the last three fields are
// fillers that the test does not compare.
struct HeadCase {
  const char* head;
  bool ok;
  const char* method;
  const char* path;
  std::map<std::string, std::string> query;
};

// GoogleTest finds this by argument-dependent lookup and prints the head itself when a case fails,
// instead of the struct's raw bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.head; }

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, Parses) {
  CallbackRequest request;
  ASSERT_EQ(ParseRequestHead(GetParam().head, &request), GetParam().ok);
  // After a refusal the contents of `request` are left unchecked, so callers should rely on the
  // return value alone.
  if (!GetParam().ok) return;
  EXPECT_EQ(request.method, GetParam().method);
  EXPECT_EQ(request.path, GetParam().path);
  EXPECT_EQ(request.query, GetParam().query);
}

// The accepted heads include one with bare \n line ends and HTTP/1.0. The refused ones have an
// absolute URL as target, control bytes where the method belongs, no version after the target, and
// an empty method before the first blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadTest,
    ::testing::Values(
        HeadCase{"GET /?code=c&state=s HTTP/1.1\r\nHost: x\r\n\r\n",
                 true,
                 "GET",
                 "/",
                 {{"code", "c"}, {"state", "s"}}},
        HeadCase{"GET /favicon.ico HTTP/1.1\r\n\r\n",
                 true,
                 "GET",
                 "/favicon.ico",
                 {}},
        HeadCase{"GET /cb?error=access_denied HTTP/1.0\n\n",
                 true,
                 "GET",
                 "/cb",
                 {{"error", "access_denied"}}},
        HeadCase{"GET http://evil/ HTTP/1.1\r\n\r\n", false, "", "", {}},
        HeadCase{"\x16\x03\x01 hello", false, "", "", {}},
        HeadCase{"GET /\r\n\r\n", false, "", "", {}},
        HeadCase{" / HTTP/1.1\r\n\r\n", false, "", "", {}}));

// Reads the port from the server, so it may be called only after Listen. The read limit of 30
// seconds makes a missing reply a failed check rather than a future that never becomes ready.
httplib::Client LoopbackClient(const LoopbackCallbackServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(30, 0);
  return client;
}

TEST(LoopbackCallback, ServesUntilTheHandlerIsDone) {
  LoopbackCallbackServer server;
  ASSERT_EQ(server.Listen(), nullptr);
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.port()));

  std::vector<std::string> paths;
  // Capturing by reference is sound here: a future from std::async waits for its task when
  // destroyed, and `client` is destroyed before the locals declared ahead of it.
  auto client = std::async(std::launch::async, [&] {
    auto c = LoopbackClient(server);
    std::vector<int> statuses;
    for (const char* path :
         {"/favicon.ico", "/?code=x&state=wrong", "/?code=x&state=right"}) {
      auto reply = c.Get(path);
      statuses.push_back(reply ? reply->status : -1);
      // Only the third path contains "right", so the body and the header are checked just on the
      // reply that ends the serving.
      if (reply && reply->status == 200 &&
          std::string(path).find("right") != std::string::npos) {
        EXPECT_EQ(reply->body, "done");
        EXPECT_EQ(reply->get_header_value("Connection"), "close");
      }
    }
    return statuses;
  });
  // Replies 404 without a state, 400 for a wrong one and 200 for the right one. Only the last sets
  // `done`, so Serve has to go on through two refusals on separate connections.
  ServeOutcome outcome = server.Serve(
      [&](const CallbackRequest& request) {
        paths.push_back(request.path);
        auto state = request.query.find("state");
        if (state == request.query.end()) return CallbackReply{404, "", false};
        if (state->second != "right") return CallbackReply{400, "no", false};
        return CallbackReply{200, "done", true};
      },
      steady_clock::now() + seconds(60));
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, nullptr);
  EXPECT_EQ(client.get(), (std::vector<int>{404, 400, 200}));
  // The path excludes the query, so both redirects are recorded as "/".
  EXPECT_EQ(paths, (std::vector<std::string>{"/favicon.ico", "/", "/"}));
}

TEST(LoopbackCallback, ALongQueryArrivesWhole) {
  // Authorization codes are short, but a provider's error description or a
  // long state must not be cut: 12 kB of query in one request head.
  LoopbackCallbackServer server;
  ASSERT_EQ(server.Listen(), nullptr);
  const std::string long_value(12000, 'v');
  auto client = std::async(std::launch::async, [&] {
    auto reply = LoopbackClient(server).Get("/?state=" + long_value);
    return reply ? reply->status : -1;
  });
  std::string got;
  server.Serve(
      [&](const CallbackRequest& request) {
        got = request.query.at("state");
        return CallbackReply{200, "", true};
      },
      steady_clock::now() + seconds(60));
  EXPECT_EQ(client.get(), 200);
  // Compares the full value, because a 200 alone would not show that characters were lost or
  // repeated on the way.
  EXPECT_EQ(got, long_value);
}

// Fifty connections stay open without a request (a browser's speculative
// pre-connects, a local port scanner), half of them with a request cut
// short; the browser's redirect is still served, within the sign-in's
// deadline (each idle connection used to hold the server for seconds).
TEST(LoopbackCallback, IdleConnectionsDoNotDelayTheRedirect) {
  LoopbackCallbackServer server;
  ASSERT_EQ(server.Listen(), nullptr);
  auto client = std::async(std::launch::async, [&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    // Opens the idle connections before the real client connects, so the redirect arrives behind
    // all of them.
    for (int i = 0; i < 50; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval bound{2, 0};  // a full backlog must not hang the test
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      fds.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          i % 2 == 1) {
        // Sent by the 25 odd-numbered connections. The blank line that ends a head is missing, so
        // the request never completes; if it were served anyway, `code` would become "idle" or
        // Serve would end on the wrong request.
        const std::string part = "GET /?code=idle HTTP/1.1\r\nHost: x";
        (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      }
    }
    auto c = LoopbackClient(server);
    auto reply = c.Get("/?code=c&state=s");
    // The sockets are closed only after the redirect has its reply, which keeps the idle
    // connections open for the whole wait.
    for (int fd : fds) ::close(fd);
    return reply ? reply->status : -1;
  });
  std::string code;
  ServeOutcome outcome = server.Serve(
      [&](const CallbackRequest& request) {
        code = request.query.at("code");
        return CallbackReply{200, "signed in", true};
      },
      steady_clock::now() + seconds(30));
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, nullptr);
  EXPECT_EQ(code, "c");
  EXPECT_EQ(client.get(), 200);
}

TEST(LoopbackCallback, ADeadlineInThePastEndsWithoutServing) {
  LoopbackCallbackServer server;
  ASSERT_EQ(server.Listen(), nullptr);
  bool called = false;
  ServeOutcome outcome = server.Serve(
      [&](const CallbackRequest&) {
        called = true;
        return CallbackReply{200, "", true};
      },
      steady_clock::now() - seconds(1));
  // No `done` together with no error is how Serve reports a passed deadline.
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.error, nullptr);
  EXPECT_FALSE(called);
}

TEST(LoopbackCallback, ClosedServerRefusesConnections) {
  LoopbackCallbackServer server;
  ASSERT_EQ(server.Listen(), nullptr);
  // Saved before Close, so the check does not depend on what port() returns afterwards.
  const int port = server.port();
  server.Close();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  // The result converts to false when no response was received at all; a reply with an error
  // status would still count as true.
  EXPECT_FALSE(client.Get("/"));
}

}  // namespace
}  // namespace quorin::credential

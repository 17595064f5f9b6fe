#include "quorin/sys/request_heads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace quorin::sys {
namespace {

using std::chrono::steady_clock;

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, SOMAXCONN), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size),
              0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }

  // A client connection, its reads bounded so a fault fails, not hangs.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
        0);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// All a client gets back until the server closes.
std::string ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void SendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// Heads that end, however they arrive, are answered; others are not.
struct HeadCase {
  const char* name;
  std::vector<std::string> pieces;
  bool answered;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class RequestHeadsTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadsTest, AnswersWholeHeadsOnly) {
  Listener listener;
  const int client = listener.Connect();
  auto server = std::async(std::launch::async, [&] {
    std::vector<std::string> heads;
    HeadLimits limits;
    limits.per_connection = std::chrono::minutes(1);
    ServeRequestHeads(
        listener.fd(), -1, steady_clock::now() + std::chrono::minutes(1),
        limits, [&heads](const std::string& head) {
          heads.push_back(head);
          return HeadAnswer{"answer to " + head.substr(0, 5), true};
        });
    return heads;
  });
  for (const std::string& piece : GetParam().pieces) SendText(client, piece);
  ::shutdown(client, SHUT_WR);
  const std::string got = ReadAll(client);
  ::close(client);
  if (GetParam().answered) {
    std::string whole;
    for (const std::string& piece : GetParam().pieces) whole += piece;
    EXPECT_EQ(got, "answer to " + whole.substr(0, 5));
    EXPECT_EQ(server.get(), std::vector<std::string>{whole});
  } else {
    EXPECT_EQ(got, "");
    // Nothing was done: the server serves on until its deadline; a new
    // caller with a whole head ends it.
    const int next = listener.Connect();
    SendText(next, "NEXT / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(next), "answer to NEXT ");
    ::close(next);
    EXPECT_EQ(server.get().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadsTest,
    ::testing::Values(
        HeadCase{"crlf", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, true},
        HeadCase{"lf", {"GET /a HTTP/1.0\n\n"}, true},
        HeadCase{"in_pieces",
                 {"GET /a HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"},
                 true},
        HeadCase{"large",
                 {"GET /?" + std::string(12000, 'v') + " HTTP/1.1\r\n\r\n"},
                 true},
        HeadCase{"cut_short", {"GET /a HTTP/1.1\r\nHost: x\r\n"}, false},
        HeadCase{"over_the_limit",
                 {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a')},
                 false}));

// Fifty peers that connect and send nothing, or half a head, are all still
// waiting (none was closed to make way) when the real request is answered.
TEST(RequestHeads, IdlePeersDoNotDelayARealRequest) {
  Listener listener;
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(listener.Connect());
    if (i % 2 == 1) SendText(idle.back(), "GET /slow HTTP/1.1\r\nHost");
  }
  auto server = std::async(std::launch::async, [&] {
    HeadLimits limits;
    limits.per_connection = std::chrono::hours(1);
    return ServeRequestHeads(
        listener.fd(), -1, steady_clock::now() + std::chrono::minutes(1),
        limits, [](const std::string& head) {
          return HeadAnswer{"ok", head.find("/real") != std::string::npos};
        });
  });
  const int real = listener.Connect();
  SendText(real, "GET /real HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadAll(real), "ok");
  ::close(real);
  EXPECT_EQ(server.get(), HeadServeEnd::kDone);
  for (int fd : idle) ::close(fd);
}

// Past the connection limit the oldest goes; past its budget, any.
TEST(RequestHeads, TheOldestPeerGoesFirst) {
  Listener listener;
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  auto server = std::async(std::launch::async, [&] {
    HeadLimits limits;
    limits.per_connection = std::chrono::hours(1);
    limits.max_connections = 4;
    return ServeRequestHeads(listener.fd(), wake[0],
                             steady_clock::time_point::max(), limits,
                             [](const std::string&) {
                               return HeadAnswer{"ok", false};
                             });
  });
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(listener.Connect());
  // Answered: all four were accepted before the fifth, in turn.
  const int probe = listener.Connect();
  SendText(probe, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadAll(probe), "ok");
  ::close(probe);
  // The probe's connection pushed out the first peer.
  EXPECT_EQ(ReadAll(peers[0]), "");
  for (int i = 1; i < 4; ++i) {
    char byte;
    EXPECT_EQ(::recv(peers[i], &byte, 1, MSG_DONTWAIT), -1) << i;
  }
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EXPECT_EQ(server.get(), HeadServeEnd::kWoken);
  for (int fd : peers) ::close(fd);
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(RequestHeads, APeerPastItsBudgetIsClosed) {
  Listener listener;
  const int silent = listener.Connect();
  auto server = std::async(std::launch::async, [&] {
    HeadLimits limits;
    limits.per_connection = std::chrono::milliseconds(50);
    return ServeRequestHeads(listener.fd(), -1,
                             steady_clock::now() + std::chrono::minutes(1),
                             limits, [](const std::string&) {
                               return HeadAnswer{"ok", true};
                             });
  });
  EXPECT_EQ(ReadAll(silent), "");  // closed unanswered
  ::close(silent);
  const int real = listener.Connect();
  SendText(real, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadAll(real), "ok");
  ::close(real);
  EXPECT_EQ(server.get(), HeadServeEnd::kDone);
}

}  // namespace
}  // namespace quorin::sys

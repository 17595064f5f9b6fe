#include "quorin/sys/request_heads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace quorin::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the backlog per wake-up, so a flood of them still
// leaves turns for reading the ones already open.
constexpr int kAcceptsPerRound = 64;

struct Peer {
  int fd;
  Clock::time_point until;
  std::string head;
};

bool HeadEnds(const std::string& data) {
  return data.find("\r\n\r\n") != std::string::npos ||
         data.find("\n\n") != std::string::npos;
}

int MillisUntil(Clock::time_point when, Clock::time_point now) {
  if (when == Clock::time_point::max()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Writes the answer within the connection's budget: answers are small, so
// this only waits on a peer that reads nothing back.
void SendWithin(int fd, const std::string& data, Clock::time_point until) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd p{fd, POLLOUT, 0};
    const int wait = MillisUntil(until, Clock::now());
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) return;
  }
}

// Reads what `peer` has sent; true when it is finished with, answered or
// not.
bool ReadPeer(Peer& peer, const HeadLimits& limits,
              const std::function<HeadAnswer(const std::string&)>& answer,
              bool* done) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // gone before its head was in
    peer.head.append(buffer, static_cast<size_t>(n));
    if (HeadEnds(peer.head)) break;
    if (peer.head.size() > limits.max_head) return true;
  }
  const HeadAnswer reply = answer(peer.head);
  if (!reply.response.empty()) SendWithin(peer.fd, reply.response, peer.until);
  *done = reply.done;
  return true;
}

}  // namespace

HeadServeEnd ServeRequestHeads(
    int listen_fd, int wake_fd, Clock::time_point deadline,
    const HeadLimits& limits,
    const std::function<HeadAnswer(const std::string& head)>& answer) {
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags >= 0) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<Peer> peers;  // in the order accepted
  auto drop = [&peers](size_t i) {
    ::close(peers[i].fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  HeadServeEnd end = HeadServeEnd::kDeadline;
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    Clock::time_point next = deadline;
    for (size_t i = peers.size(); i-- > 0;) {
      if (now >= peers[i].until) {
        drop(i);
      } else {
        next = std::min(next, peers[i].until);
      }
    }
    fds.clear();
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake_fd, POLLIN, 0});  // poll skips a negative fd
    for (const Peer& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), MillisUntil(next, now)) < 0) {
      if (errno == EINTR) continue;
      end = HeadServeEnd::kFailed;
      break;
    }
    if (wake_fd >= 0 && fds[1].revents != 0) {
      end = HeadServeEnd::kWoken;
      break;
    }
    bool done = false;
    for (size_t i = peers.size(); i-- > 0 && !done;) {
      if (fds[i + 2].revents != 0 &&
          ReadPeer(peers[i], limits, answer, &done)) {
        drop(i);
      }
    }
    if (done) {
      end = HeadServeEnd::kDone;
      break;
    }
    if (fds[0].revents & POLLIN) {
      for (int n = 0; n < kAcceptsPerRound; ++n) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;  // none left, or the peer already gave up
        if (peers.size() >= std::max<size_t>(limits.max_connections, 1)) {
          drop(0);
        }
        peers.push_back(Peer{fd, Clock::now() + limits.per_connection, {}});
      }
    }
  }
  while (!peers.empty()) drop(peers.size() - 1);
  return end;
}

}  // namespace quorin::sys

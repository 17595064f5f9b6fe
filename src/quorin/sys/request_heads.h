#pragma once

// The serving loop of the program's one-purpose HTTP listeners (the ACME
// HTTP-01 responder, the OAuth loopback callback): each needs only the head
// of one GET request per connection. Every connection is accepted as it
// comes and all of them are read at once, each within a short budget from
// its accept, so peers that connect and send nothing (a scanner, a
// browser's speculative pre-connect) or send slowly cannot delay the one
// request that matters.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quorin::sys {

struct HeadAnswer {
  std::string response;  // bytes to send back; empty closes unanswered
  bool done = false;     // stop serving once it is sent
};

struct HeadLimits {
  // How long a connection may take to send its whole head, from its accept.
  std::chrono::milliseconds per_connection{3000};
  // A head larger than this closes the connection unanswered.
  size_t max_head = 16 * 1024;
  // Connections read at once; a new one past this closes the oldest.
  size_t max_connections = 256;
};

enum class HeadServeEnd {
  kDone,      // an answer said so
  kDeadline,  // the deadline passed
  kWoken,     // `wake_fd` became readable
  kFailed,    // waiting failed; errno says why
};

// Serves the listening socket `listen_fd` (made non-blocking here): `answer`
// gets each head, the bytes up to the blank line that ends it (CRLF CRLF or
// LF LF), and its response is sent before the connection is closed. Returns
// when an answer is done, `deadline` passes, or `wake_fd` (when not -1) is
// readable. Connections still open then are closed.
HeadServeEnd ServeRequestHeads(
    int listen_fd, int wake_fd, std::chrono::steady_clock::time_point deadline,
    const HeadLimits& limits,
    const std::function<HeadAnswer(const std::string& head)>& answer);

}  // namespace quorin::sys

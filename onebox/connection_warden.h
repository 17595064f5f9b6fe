#ifndef ONEBOX_CONNECTION_WARDEN_H_
#define ONEBOX_CONNECTION_WARDEN_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace onebox {

// Keeps the connections of one HTTP server from outstaying their welcome: a
// request must arrive whole within `request_seconds` of its connection's
// accept (or of the previous answer on a kept-alive connection), however
// slowly its bytes trickle in, and a flood of connections cannot fill the
// server, because the oldest one still waiting for its request is closed to
// make room for a new one. A connection whose handler runs is never closed.
//
// Closing is a shutdown() of the socket: the server's own event loop then
// sees the end of the stream and cleans up as for any client that left, so
// the warden needs no hold on the server's connection objects. The server
// reports Closed before it closes the descriptor, and both happen under the
// warden's lock, so a descriptor number is never shut after reuse.
class ConnectionWarden {
 public:
  struct Limits {
    std::chrono::milliseconds request_time{30000};
    size_t max_connections = 4096;
    size_t max_per_address = 1024;
  };
  struct Connection;

  explicit ConnectionWarden(Limits limits);
  ConnectionWarden(const ConnectionWarden&) = delete;
  ConnectionWarden& operator=(const ConnectionWarden&) = delete;
  ~ConnectionWarden();

  // A connection accepted on `fd` from `address`; its request time starts
  // now. May close older ones (or, when every other one is being answered,
  // this one) to keep within the limits.
  Connection* Opened(int fd, const std::string& address);
  // Its request has arrived whole: it is being answered, not waited for.
  void Answering(Connection* connection);
  // Its answer is out; a kept-alive connection waits for its next request.
  void Answered(Connection* connection);
  // The server is about to close its descriptor.
  void Closed(Connection* connection);

  // Connections open and not closed by the warden.
  size_t open() const;
  // Connections closed by the warden so far.
  size_t cut() const;

 private:
  using List = std::list<Connection>;
  void Cut(Connection& connection);
  size_t CountFrom(const std::string& address) const;
  // The connection waiting longest for its request, among those of
  // `address` (every address when null).
  Connection* OldestWaiting(const std::string* address);
  void Reap();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  List connections_;
  size_t open_ = 0;
  size_t cut_ = 0;
  std::map<std::string, size_t> per_address_;
  std::thread reaper_;
};

struct ConnectionWarden::Connection {
  ConnectionWarden* warden = nullptr;
  int fd = -1;
  std::string address;
  std::chrono::steady_clock::time_point since;
  bool answering = false;
  bool cut = false;
  std::list<Connection>::iterator self;
};

}  // namespace onebox

#endif  // ONEBOX_CONNECTION_WARDEN_H_

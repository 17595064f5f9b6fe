/*
 * Tracks each connection from Opened to Closed and shuts down those that wait too long or exceed
 * the limits. Server callbacks and the reaper thread share one list and its counters under
 * `mutex_`; private helpers expect it to be held. Cutting a connection takes it out of the counts
 * at once, but its entry stays until Closed, because the server still holds the pointer.
 */
#include "onebox/connection_warden.h"

#include <sys/socket.h>

namespace onebox {
namespace {

using Clock = std::chrono::steady_clock;

// How often waiting connections are checked against their request time: a
// request is cut at most this much after its time ran out.
constexpr std::chrono::milliseconds kReapEvery{200};

}  // namespace

// The thread starts inside the initializer list, so `reaper_` must stay the last member declared:
// Reap uses the mutex, list and flag at once.
ConnectionWarden::ConnectionWarden(Limits limits)
    : limits_(limits), reaper_([this] { Reap(); }) {}

ConnectionWarden::~ConnectionWarden() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the lock released, since Reap must retake it to see `stopping_`.
  reaper_.join();
}

ConnectionWarden::Connection* ConnectionWarden::Opened(
    int fd, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.emplace_back();
  Connection& connection = connections_.back();
  connection.warden = this;
  connection.fd = fd;
  connection.address = address;
  connection.since = Clock::now();
  connection.self = std::prev(connections_.end());
  ++open_;
  ++per_address_[address];
  // The oldest waiter goes: a caller that sends its request at once is
  // answered long before it would be the oldest.
  while (CountFrom(address) > limits_.max_per_address) {
    // The new connection is a candidate too, so it may come back already cut. With a limit of 2, a
    // third waiter from one address makes the count 3 and the first is cut.
    Connection* oldest = OldestWaiting(&address);
    if (oldest == nullptr) break;
    Cut(*oldest);
  }
  while (open_ > limits_.max_connections) {
    Connection* oldest = OldestWaiting(nullptr);
    if (oldest == nullptr) break;
    Cut(*oldest);
  }
  return &connection;
}

void ConnectionWarden::Answering(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->answering = true;
}

void ConnectionWarden::Answered(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->answering = false;
  connection->since = Clock::now();
}

void ConnectionWarden::Closed(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A cut connection has already left the counts; subtracting again would wrap `open_` or
  // dereference a missing address entry.
  if (!connection->cut) {
    --open_;
    auto count = per_address_.find(connection->address);
    if (--count->second == 0) per_address_.erase(count);
  }
  // Frees the Connection, so the pointer is dead after this.
  connections_.erase(connection->self);
}

size_t ConnectionWarden::CountFrom(const std::string& address) const {
  auto count = per_address_.find(address);
  return count == per_address_.end() ? 0 : count->second;
}

size_t ConnectionWarden::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

size_t ConnectionWarden::cut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_;
}

void ConnectionWarden::Cut(Connection& connection) {
  ::shutdown(connection.fd, SHUT_RDWR);
  connection.cut = true;
  ++cut_;
  --open_;
  auto count = per_address_.find(connection.address);
  if (--count->second == 0) per_address_.erase(count);
}

ConnectionWarden::Connection* ConnectionWarden::OldestWaiting(
    const std::string* address) {
  Connection* oldest = nullptr;
  for (Connection& connection : connections_) {
    if (connection.cut || connection.answering) continue;
    if (address != nullptr && connection.address != *address) continue;
    // List order is opening order, but Answered renews `since`, so times must be compared; a tie
    // keeps the earlier entry.
    if (oldest == nullptr || connection.since < oldest->since) {
      oldest = &connection;
    }
  }
  return oldest;
}

void ConnectionWarden::Reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Waiting releases the lock, letting callbacks run between passes.
    wake_.wait_for(lock, kReapEvery);
    const Clock::time_point now = Clock::now();
    for (Connection& connection : connections_) {
      if (!connection.cut && !connection.answering &&
          now - connection.since >= limits_.request_time) {
        Cut(connection);
      }
    }
  }
}

}  // namespace onebox

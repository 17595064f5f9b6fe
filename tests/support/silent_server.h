#pragma once

// A peer on 127.0.0.1 that takes connections and never says a word: the
// kernel completes the handshake from the listen queue, nothing is read or
// answered. What a hung server looks like to a client.

#include <string>

namespace quorin::testing {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorin::testing

#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::sys {

// Bounds and trust applied to every request.
struct HttpLimits {
  // A call moving fewer than `low_speed_limit` bytes a second for
  // `low_speed_time` ends: a long transfer goes on, a silent peer does not
  // hold the command forever.
  long low_speed_limit = 1;
  std::chrono::seconds low_speed_time{60};
  // Root certificates; empty keeps libcurl's own.
  std::string ca_file;
};

// The limits of the settings and the shared trust bundle.
HttpLimits HttpLimitsFrom(const Environ& environ);

// HTTP through libcurl, which is loaded on the first request: most commands
// never make one, and loading it and its ~30 libraries at every start would
// cost more than their whole run. Connections stay open between requests
// (HTTP keep-alive) for as long as the transport lives; requests may be sent
// from several threads at once, each on a connection of its own.
class CurlTransport : public HttpTransport {
 public:
  CurlTransport() = default;
  explicit CurlTransport(HttpLimits limits) : limits_(std::move(limits)) {}
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  ~CurlTransport() override;
  HttpResponse Send(const HttpRequest& request) override;

 private:
  void* Acquire();  // a CURL handle, idle or new; null when none can be made
  void Release(void* handle);

  HttpLimits limits_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL handles with their open connections
};

}  // namespace quorin::sys

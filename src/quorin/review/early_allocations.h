#pragma once

// file.allocate asked ahead of the uploads, while git still writes the diff,
// for the binary contents read on the way. When the uploads come, a content
// the server already holds needs no call of its own. No call goes before
// Allow (the user has answered every question by then), nothing is printed,
// and an answer that is not a plain PHID is not used: the uploads then ask
// again, and report, as always.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorin/login/auth.h"
#include "quorin/util/seams.h"

namespace quorin::review {

class EarlyAllocations {
 public:
  EarlyAllocations() = default;
  ~EarlyAllocations();
  EarlyAllocations(const EarlyAllocations&) = delete;
  EarlyAllocations& operator=(const EarlyAllocations&) = delete;

  // Queues `content`, to be uploaded under `name`. Any thread.
  void Add(const std::string& name, const std::string& content);
  // The same for a content known by its size and SHA-1 hash.
  void Add(const std::string& name, size_t size, const std::string& hash);

  // Starts asking, `threads` calls at once; `http` and `environ` outlive
  // this object.
  void Allow(HttpTransport& http, const login::Auth& auth,
             const Environ& environ, size_t threads);

  // The answer of file.allocate for a content of this name, length and
  // SHA hash when it was asked ahead and the server holds the content;
  // waits for a call under way. Nothing when it was not asked (yet).
  std::optional<HttpResponse> Answer(const std::string& name,
                                     const std::string& length,
                                     const std::string& hash);

  // Ends the calls under way and asks no more.
  void Stop();

 private:
  struct Ask {
    std::string name, length, hash;
  };
  enum class State { kQueued, kAsking, kDone };
  struct Entry {
    State state = State::kQueued;
    std::optional<HttpResponse> answer;  // kept when it names a PHID
  };
  static std::string KeyOf(const std::string& name, const std::string& length,
                           const std::string& hash);
  void Work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Ask> queue_;
  std::map<std::string, Entry> entries_;
  bool allowed_ = false, stopping_ = false;
  HttpTransport* http_ = nullptr;
  login::Auth auth_;
  const Environ* environ_ = nullptr;
  std::vector<std::thread> workers_;
};

}  // namespace quorin::review

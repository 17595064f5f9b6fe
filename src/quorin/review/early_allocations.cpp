/*
 * Asks file.allocate about contents on worker threads and keeps the replies for the uploads. Add
 * records a content in entries_ and queue_; the workers started by Allow take it from the queue,
 * make the call without the lock and mark the entry done. Answer takes back a content still queued
 * or waits for its call, and Stop joins the workers. The queue and the entries are touched only
 * under mutex_.
 */
#include "quorin/review/early_allocations.h"

#include <utility>

#include "quorin/review/binary_literal.h"
#include "quorin/review/conduit_parts.h"

namespace quorin::review {

EarlyAllocations::~EarlyAllocations() { Stop(); }

std::string EarlyAllocations::KeyOf(const std::string& name,
                                    const std::string& length,
                                    const std::string& hash) {
  // The zero bytes keep the parts apart: without them name "a" with length "12" and name "a1" with
  // length "2" would both start "a12".
  return name + '\0' + length + '\0' + hash;
}

void EarlyAllocations::Add(const std::string& name,
                           const std::string& content) {
  Add(name, content.size(), shaHash(content));
}

void EarlyAllocations::Add(const std::string& name, size_t size,
                           const std::string& hash) {
  Ask ask{name, std::to_string(size), hash};
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  // The entry outlives its place in the queue, so a content already asked, or taken by a caller,
  // is not queued a second time.
  if (!entries_.emplace(KeyOf(ask.name, ask.length, ask.hash), Entry()).second)
    return;
  queue_.push_back(std::move(ask));
  changed_.notify_one();
}

void EarlyAllocations::Allow(HttpTransport& http, const login::Auth& auth,
                             const Environ& environ, size_t threads) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (allowed_ || stopping_) return;
  allowed_ = true;
  http_ = &http;
  auth_ = auth;
  environ_ = &environ;
  for (size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this] { Work(); });
}

void EarlyAllocations::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Ask ask = std::move(queue_.front());
    queue_.pop_front();
    const std::string key = KeyOf(ask.name, ask.length, ask.hash);
    // Marked before the lock is let go, so that Answer waits for this call instead of looking for
    // the content in the queue.
    entries_[key].state = State::kAsking;
    lock.unlock();
    HttpResponse response =
        http_->Send(conduitRequest(auth_, *environ_, "file.allocate",
                                   {{"name", ask.name},
                                    {"contentLength", ask.length},
                                    {"contentHash", ask.hash}}));
    const bool held = !response.error && response.status >= 200 &&
                      response.status <= 299 && [&] {
                        auto allocated = plainFileAllocate(response.body);
                        return allocated && !allocated->filePHID.empty();
                      }();
    lock.lock();
    Entry& entry = entries_[key];
    entry.state = State::kDone;
    // A call that failed or named no PHID leaves the answer empty, but its entry is done all the
    // same, so waiters go on.
    if (held) entry.answer = std::move(response);
    changed_.notify_all();
  }
}

std::optional<HttpResponse> EarlyAllocations::Answer(const std::string& name,
                                                     const std::string& length,
                                                     const std::string& hash) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(KeyOf(name, length, hash));
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  // One still queued is asked by the caller itself, now, and no more here.
  if (entry.state == State::kQueued) {
    for (auto at = queue_.begin(); at != queue_.end(); ++at) {
      if (at->name == name && at->length == length && at->hash == hash) {
        queue_.erase(at);
        break;
      }
    }
    // Done without an answer: asking again returns nothing at once instead of waiting for a call
    // that no worker will make.
    entry.state = State::kDone;
    return std::nullopt;
  }
  changed_.wait(lock, [&] { return entry.state == State::kDone; });
  return entry.answer;
}

void EarlyAllocations::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // Joined without the lock, as a worker needs it to store its last result and see stopping_. A
  // second Stop, as from the destructor, finds no workers left.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Calls that were under way have ended: nothing waits on them now.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (entry.state != State::kDone) entry.state = State::kDone;
  }
  changed_.notify_all();
}

}  // namespace quorin::review

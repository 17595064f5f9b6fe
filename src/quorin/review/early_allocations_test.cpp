#include "quorin/review/early_allocations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/review/binary_literal.h"
#include "quorin/review/conduit_parts.h"
#include "quorin/review/test_conduit.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

const char* kLogin = R"({"context":"127.0.0.1:9","auths":[
  {"env":"onebox","team_id":"acme","token":"t",
   "network":{"team_urls":{"scheme":"http","base_addr":"127.0.0.1:9"}}}]})";

// The stand-in server, and a way to wait until it has answered `n` calls.
class CountedServer : public HttpTransport {
 public:
  HttpResponse Send(const HttpRequest& request) override {
    HttpResponse response = server.Send(request);
    std::lock_guard<std::mutex> lock(mutex_);
    ++answered_;
    changed_.notify_all();
    return response;
  }
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return answered_ >= n; });
  }
  test_support::FakeConduit server;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t answered_ = 0;
};

std::optional<std::string> PhidOf(const std::optional<HttpResponse>& answer) {
  if (!answer) return std::nullopt;
  auto allocated = plainFileAllocate(answer->body);
  if (!allocated) return std::nullopt;
  return allocated->filePHID;
}

// Nothing is asked before the calls are allowed; then each content once.
// Only an answer naming a file the server holds is handed out; a content
// the caller takes while still queued is left to the caller.
TEST(EarlyAllocationsTest, AsksOnceAllowedAndHandsOutOnlyHeldFiles) {
  testing::FakeSeams f;
  f.WriteStore(kLogin);
  const login::Auth auth = conduitAuth(f.seams());
  CountedServer counted;
  test_support::FakeConduit& server = counted.server;
  server.known[shaHash("held")] = "PHID-FILE-HELD";
  const std::string len = "4";

  {
    EarlyAllocations early;
    early.Add("a.bin", "held");
    early.Add("b.bin", "miss");
    early.Add("a.bin", "held");  // the same content again is asked once
    early.Add("c.bin", "late");
    // Taken by the caller before any call is allowed: never asked here.
    EXPECT_EQ(early.Answer("c.bin", len, shaHash("late")), std::nullopt);
    EXPECT_TRUE(server.calls.empty());

    early.Allow(counted, auth, *f.seams().environ, 2);
    counted.WaitFor(2);
    EXPECT_EQ(PhidOf(early.Answer("a.bin", len, shaHash("held"))),
              "PHID-FILE-HELD");
    EXPECT_EQ(early.Answer("b.bin", len, shaHash("miss")), std::nullopt);
    // Another name, length or content was not asked about.
    EXPECT_EQ(early.Answer("z.bin", len, shaHash("held")), std::nullopt);
    EXPECT_EQ(early.Answer("a.bin", "5", shaHash("held")), std::nullopt);
  }
  EXPECT_EQ(server.calls,
            (std::vector<std::string>{"file.allocate", "file.allocate"}));
}

// Stopping ends the workers with calls still queued: a later question does
// not wait for them, and nothing more is asked.
TEST(EarlyAllocationsTest, StopLeavesNothingWaiting) {
  testing::FakeSeams f;
  f.WriteStore(kLogin);
  const login::Auth auth = conduitAuth(f.seams());
  test_support::FakeConduit server;
  EarlyAllocations early;
  for (int i = 0; i < 200; ++i) {
    early.Add("f" + std::to_string(i), std::string(i + 1, 'x'));
  }
  early.Allow(server, auth, *f.seams().environ, 4);
  early.Stop();
  const size_t made = server.calls.size();
  early.Add("after", "after");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(early.Answer("f" + std::to_string(i), std::to_string(i + 1),
                           shaHash(std::string(i + 1, 'x'))),
              std::nullopt);
  }
  EXPECT_EQ(early.Answer("after", "5", shaHash("after")), std::nullopt);
  EXPECT_EQ(server.calls.size(), made);  // nothing is asked once stopped
}

}  // namespace
}  // namespace quorin::review

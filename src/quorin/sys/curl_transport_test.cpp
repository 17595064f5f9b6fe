/*
 * Exercises CurlTransport over real sockets on the loopback address, with no part of libcurl
 * faked. A test starts a server, builds an HttpRequest, passes it to Send and compares both ends:
 * the response or error the caller gets, and what the handler recorded. Handlers run on server
 * threads, so what they record is held in atomics, guarded by a mutex, or read after Send has
 * returned. Declaration order matters: the server and the state its handlers capture come before
 * the Serving that runs it, so that the thread is joined before they are destroyed.
 */
#include "quorin/sys/curl_transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "onebox/http_server.h"
#include "onebox/tls.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "support/silent_server.h"

namespace quorin::sys {
namespace {

using namespace std::chrono_literals;

// Runs an httplib server (plain or TLS) on 127.0.0.1 for one test.
class Serving {
 public:
  // The port is bound on the calling thread, so port() is known before the accept loop starts. The
  // constructor then waits for the loop to run, so that neither a request nor the destructor's
  // stop() can come ahead of it.
  explicit Serving(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Serving() {
    // stop() makes listen_after_bind return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Not owned: the server has to outlive this object.
  httplib::Server& server_;
  std::thread thread_;
  int port_ = 0;
};

// Fixes the rate at one byte a second, so tests vary just the time a stalled call may last. The CA
// file stays empty, which leaves libcurl's own roots in place.
HttpLimits Limits(std::chrono::seconds low_speed_time) {
  HttpLimits limits;
  limits.low_speed_limit = 1;
  limits.low_speed_time = low_speed_time;
  return limits;
}

// A peer that accepts and never answers ends the call at the low-speed
// limit, with the address and the reason in the error; there is no total
// limit on the request.
TEST(CurlTransportTest, ASilentPeerEndsAtTheLowSpeedLimit) {
  testing::SilentServer silent;
  CurlTransport http(Limits(1s));
  for (const char* method : {"GET", "POST"}) {
    HttpRequest request;
    request.method = method;
    request.url = "http://" + silent.Address() + "/api/differential.query";
    // Sent with the POST alone, since Send does not look at the body of a GET. The token is a
    // marker for the check below that request bodies stay out of error texts.
    request.body = "api.token=SECRET";
    HttpResponse response = http.Send(request);
    ASSERT_NE(response.error, nullptr) << method;
    const std::string text = response.error->Text();
    EXPECT_NE(text.find(silent.Address()), std::string::npos) << text;
    // These words come from libcurl's error buffer and tell the low-speed limit apart from a total
    // or connect timeout, which would also end the call with an error.
    EXPECT_NE(text.find("too slow"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

// The low-speed limit does not cut a large transfer that keeps moving.
TEST(CurlTransportTest, ALargeUploadAndDownloadPassTheLowSpeedLimit) {
  httplib::Server server;
  std::atomic<size_t> received{0};
  // 8 MiB leaves room for the 1 MiB upload, so the server's own size limit plays no part.
  server.set_payload_max_length(8 << 20);
  server.Post(
      "/upload", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body.size();
        res.set_content(std::string(2000000, 'd'), "application/octet-stream");
      });
  Serving serving(server);
  CurlTransport http(Limits(1s));
  HttpRequest request;
  request.method = "POST";
  request.url =
      "http://127.0.0.1:" + std::to_string(serving.port()) + "/upload";
  request.body = std::string(1 << 20, 'u');
  // Without a type of its own a POST goes out from libcurl as a form, and httplib would refuse one
  // of this size.
  request.headers["Content-Type"] = "application/octet-stream";
  HttpResponse response = http.Send(request);
  // The streamed text is evaluated only when the assertion fails, so the null error of a good
  // response is not dereferenced.
  ASSERT_EQ(response.error, nullptr) << response.error->Text();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(received.load(), size_t{1} << 20);
  EXPECT_EQ(response.body.size(), 2000000u);
}

// A request that carries credentials stays on its server; others follow.
TEST(CurlTransportTest, RedirectsFollowedOnlyWhenAllowed) {
  httplib::Server other;
  std::atomic<int> other_hits{0};
  std::string other_body;
  other.Post("/landing",
             [&](const httplib::Request& req, httplib::Response& res) {
               ++other_hits;
               other_body = req.body;
               res.set_content("landed", "text/plain");
             });
  Serving other_serving(other);
  // A second server on a port of its own, so that following the redirect really leaves the server
  // the request was addressed to.
  httplib::Server first;
  const std::string target =
      "http://127.0.0.1:" + std::to_string(other_serving.port()) + "/landing";
  first.Post("/add", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;  // 307 repeats the POST with its body
    res.set_header("Location", target);
  });
  Serving first_serving(first);

  struct Case {
    bool follow;
    long status;
    int hits;
  };
  // Not followed, the 307 itself is the answer and the other server sees nothing; followed, the
  // caller gets the final 200 after one hit. An unfollowed redirect is still a response without an
  // error.
  for (const Case& c : {Case{false, 307, 0}, Case{true, 200, 1}}) {
    other_hits = 0;
    CurlTransport http(Limits(10s));
    HttpRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + std::to_string(first_serving.port()) + "/add";
    request.body = "user=u&pass=SECRET";
    request.follow_redirects = c.follow;
    HttpResponse response = http.Send(request);
    ASSERT_EQ(response.error, nullptr) << response.error->Text();
    EXPECT_EQ(response.status, c.status) << c.follow;
    EXPECT_EQ(other_hits.load(), c.hits) << c.follow;
  }
  // The body is not cleared between cases, but the unfollowed case never reaches this handler, so
  // the value can come only from the followed one.
  EXPECT_EQ(other_body, "user=u&pass=SECRET") << "the followed case reposts";
}

// One transport keeps its connection between requests, and nothing of one
// request (method, body, headers) carries over into the next. A server that
// closes after each answer costs a new connection, never a failed request.
TEST(CurlTransportTest, RequestsShareAConnectionButNotTheirOptions) {
  // With 100 requests allowed per connection, all six below fit on one; with 1, the server closes
  // after each answer and the transport has to connect again.
  for (size_t per_connection : {size_t{100}, size_t{1}}) {
    httplib::Server server;
    server.set_keep_alive_max_count(per_connection);
    std::mutex mutex;
    std::vector<std::string> seen;  // method, body, header, client port
    server.Post("/echo", [&](const httplib::Request& req,
                             httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      // An entry reads like "POST n=0 tagged 40312". The client's port goes last because it
      // identifies the connection: a reused one keeps its port.
      seen.push_back("POST " + req.body + " " + req.get_header_value("X-Tag") +
                     " " + std::to_string(req.remote_port));
      res.set_content("posted:" + req.body, "text/plain");
    });
    server.Get("/echo", [&](const httplib::Request& req,
                            httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back("GET " + req.body + " " + req.get_header_value("X-Tag") +
                     " " + std::to_string(req.remote_port));
      res.set_content("got", "text/plain");
    });
    Serving serving(server);
    CurlTransport http(Limits(10s));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(serving.port()) + "/echo";
    for (int i = 0; i < 3; ++i) {
      HttpRequest post;
      post.method = "POST";
      post.url = url;
      post.body = "n=" + std::to_string(i);
      post.headers["X-Tag"] = "tagged";
      HttpResponse answer = http.Send(post);
      ASSERT_EQ(answer.error, nullptr) << answer.error->Text();
      EXPECT_EQ(answer.body, "posted:n=" + std::to_string(i));
      // Sets nothing but the address, right after a POST with a body and a header. Anything left
      // on the reused handle would show up in the entry the server records.
      HttpRequest get;
      get.url = url;
      answer = http.Send(get);
      ASSERT_EQ(answer.error, nullptr) << answer.error->Text();
      EXPECT_EQ(answer.body, "got");
    }
    ASSERT_EQ(seen.size(), 6u);
    std::set<std::string> ports;
    for (size_t i = 0; i < seen.size(); ++i) {
      // Even entries are the POSTs, numbered i / 2, so entry 4 starts with "POST n=2 tagged ". Odd
      // ones are GETs whose empty body and empty tag leave three spaces in a row.
      const std::string expected_start =
          i % 2 == 0 ? "POST n=" + std::to_string(i / 2) + " tagged "
                     : std::string("GET   ");
      EXPECT_EQ(seen[i].rfind(expected_start, 0), 0u) << seen[i];
      ports.insert(seen[i].substr(seen[i].rfind(' ') + 1));
    }
    EXPECT_EQ(ports.size(), per_connection == 1 ? 6u : 1u) << per_connection;
  }
}

// Requests sent from several threads at once each get their own answer.
TEST(CurlTransportTest, ConcurrentRequestsGetTheirOwnAnswers) {
  httplib::Server server;
  // An httplib worker stays with a connection while it is kept alive. Eight workers cover the six
  // client threads, so no client waits for another's connection to close.
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  Serving serving(server);
  CurlTransport http(Limits(10s));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(serving.port()) + "/echo";
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // t * kEach + i is unique across threads: thread 2 at i = 5 sends 85. An answer delivered to
      // the wrong thread therefore fails the body comparison.
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers["Content-Type"] = "application/octet-stream";
        // 64 KiB bodies, distinct per request.
        request.body =
            std::to_string(t * kEach + i) + std::string(1 << 16, 'x');
        HttpResponse answer = http.Send(request);
        if (!answer.error && answer.status == 200 &&
            answer.body == request.body) {
          // Wrong answers are merely left out of the count, and the total of 240 below catches
          // them. Details are printed for the very first request alone, so a broken transport does
          // not flood the log.
          ++right;
        } else if (t == 0 && i == 0) {
          ADD_FAILURE() << (answer.error ? answer.error->Text() : "")
                        << answer.status << " " << answer.body.size();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), kThreads * kEach);
}

// SSL_CERT_FILE is the one trust setting: libcurl trusts the private CA it
// names, as gRPC does, and without it the same server is refused.
TEST(CurlTransportTest, SslCertFileIsTrustedForHttps) {
  testing::TempDir dir;
  std::string error;
  auto tls = onebox::LoadOrCreateTls(dir.path(), &error);
  ASSERT_TRUE(tls) << error;
  const std::string cert = dir.path() + "/server.pem";
  const std::string key = dir.path() + "/server.key";
  // SSLServer takes file paths, so the PEM texts are written out first, readable by the owner
  // only.
  ASSERT_EQ(util::WriteFileAtomic(cert, tls->server_cert_pem, 0600), nullptr);
  ASSERT_EQ(util::WriteFileAtomic(key, tls->server_key_pem, 0600), nullptr);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Post("/api/user.whoami",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"result":{}})", "application/json");
              });
  Serving serving(server);

  struct Case {
    const char* ssl_cert_file;  // nullptr: unset
    bool ok;
  };
  // "ca" serves just as a flag here; the path put into the environment is the CA file created
  // above. The unset case falls back to the system bundle, which does not hold this new CA.
  for (const Case& c : {Case{nullptr, false}, Case{"ca", true}}) {
    testing::MapEnviron environ;
    if (c.ssl_cert_file) environ.values["SSL_CERT_FILE"] = tls->ca_cert_path;
    CurlTransport http(HttpLimitsFrom(environ));
    HttpRequest request;
    request.method = "POST";
    request.url = "https://127.0.0.1:" + std::to_string(serving.port()) +
                  "/api/user.whoami";
    HttpResponse response = http.Send(request);
    EXPECT_EQ(response.error == nullptr, c.ok)
        << (response.error ? response.error->Text() : "no error");
    if (c.ok) {
      EXPECT_EQ(response.status, 200);
    }
  }
}

TEST(HttpLimitsTest, SettingsWithFallbackToDefaults) {
  testing::MapEnviron environ;
  // The environment is read during the call, so a later change shows up in the next HttpLimitsFrom
  // and not in limits already returned.
  HttpLimits defaults = HttpLimitsFrom(environ);
  EXPECT_EQ(defaults.low_speed_limit, 1);
  EXPECT_EQ(defaults.low_speed_time, 60s);
  EXPECT_EQ(defaults.ca_file, "/etc/ssl/certs/ca-certificates.crt");
  environ.values["VELMORA_HTTP_LOW_SPEED_LIMIT"] = "10";
  environ.values["VELMORA_HTTP_LOW_SPEED_TIME_S"] = "5";
  EXPECT_EQ(HttpLimitsFrom(environ).low_speed_limit, 10);
  EXPECT_EQ(HttpLimitsFrom(environ).low_speed_time, 5s);
  // A value that is no positive number keeps the default, never "no limit".
  for (const char* bad : {"0", "-3", "abc", "5s", ""}) {
    // libcurl takes a low-speed time of zero as switching the check off, so "0" must not get
    // through. "5s" is refused as a whole, not read as 5.
    environ.values["VELMORA_HTTP_LOW_SPEED_TIME_S"] = bad;
    EXPECT_EQ(HttpLimitsFrom(environ).low_speed_time, 60s) << bad;
  }
}

// A body source that hands out `body` at most `piece` bytes at a time, and
// fails (-1) once it is past `fail_at`.
HttpBodySource SourceOf(std::string body, size_t piece,
                        size_t fail_at = std::string::npos) {
  HttpBodySource source;
  // Taken before the next statement moves the body away.
  source.length = static_cast<std::int64_t>(body.size());
  // Shared by the source and the readers it opens, so the text lives as long as any of them.
  auto text = std::make_shared<const std::string>(std::move(body));
  source.open = [text, piece, fail_at]() -> HttpBodySource::Reader {
    // A new position for every open() is what makes a resend work: the transport rewinds by
    // opening the source again and must then read from byte 0.
    auto at = std::make_shared<size_t>(0);
    return
        [text, piece, fail_at, at](char* out, size_t capacity) -> std::int64_t {
          // The comparison is strict and comes before the copy. With 65536-byte pieces and a limit
          // of 1 << 20, the sixteenth piece lands exactly on the limit, a seventeenth is still
          // handed out, and the call after that fails.
          if (*at > fail_at) return -1;
          const size_t n = std::min({capacity, piece, text->size() - *at});
          std::memcpy(out, text->data() + *at, n);
          *at += n;
          // Once the text is used up n is 0, which libcurl takes as the end of the body.
          return static_cast<std::int64_t>(n);
        };
  };
  return source;
}

// A body from a source goes out whole with its length ahead, in pieces
// small or large, again from its start when a redirect repeats the POST;
// a source that fails ends the call with the server's address.
TEST(CurlTransportTest, ABodySourceIsSentWholeWithItsLength) {
  httplib::Server target;
  target.set_payload_max_length(16 << 20);
  std::mutex mutex;
  std::string body, length, encoding, expect;
  int hits = 0;
  target.Post("/form",
              [&](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard<std::mutex> lock(mutex);
                ++hits;
                body = req.body;
                length = req.get_header_value("Content-Length");
                encoding = req.get_header_value("Transfer-Encoding");
                expect = req.get_header_value("Expect");
                res.set_content("ok", "text/plain");
              });
  Serving target_serving(target);
  const std::string form_url =
      "http://127.0.0.1:" + std::to_string(target_serving.port()) + "/form";
  httplib::Server redirecting;
  redirecting.Post("/moved",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.status = 307;
                     res.set_header("Location", form_url);
                   });
  Serving redirect_serving(redirecting);

  std::string large;
  // Numbered fields such as "k3=v%2021&" make the text differ along its length, so a lost,
  // repeated or swapped piece shows in the comparison. The loop stops just past 3 MiB.
  for (int i = 0; large.size() < (3u << 20); ++i) {
    large += "k" + std::to_string(i) + "=v%20" + std::to_string(i * 7) + "&";
  }
  // The piece sizes lie on both sides of the transport's 512 KiB upload buffer: 7 bytes take over
  // 28,000 reads, while for 1 MiB pieces the buffer's capacity is the bound.
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    size_t piece;
    // The default means the source never fails; the loop also uses it to tell which outcome to
    // expect.
    size_t fail_at = std::string::npos;
  } cases[] = {
      {"7-byte pieces", form_url, large.substr(0, 200000), 7},
      {"megabytes", form_url, large, 1 << 20},
      {"redirected",
       "http://127.0.0.1:" + std::to_string(redirect_serving.port()) + "/moved",
       large.substr(0, 100000), 4096},
      {"failing", form_url, large, 65536, 1 << 20},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      body.clear();
      hits = 0;
    }
    CurlTransport http(Limits(10s));
    HttpRequest request;
    request.method = "POST";
    request.url = c.url;
    // A body source takes precedence over the plain body, so this text must not arrive.
    request.body = "never sent";
    request.body_source = SourceOf(c.body, c.piece, c.fail_at);
    // Not a form type: httplib refuses a form over 8 KiB.
    request.headers["Content-Type"] = "application/octet-stream";
    HttpResponse response = http.Send(request);
    // Held to the end of the pass, because the checks read strings that the handler writes under
    // the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (c.fail_at != std::string::npos) {
      ASSERT_NE(response.error, nullptr) << c.name;
      EXPECT_NE(response.error->Text().find(c.url), std::string::npos)
          << response.error->Text();
      // httplib calls the handler once it has the whole body, and the aborted upload never
      // completes one.
      EXPECT_EQ(hits, 0) << c.name;
      continue;
    }
    ASSERT_EQ(response.error, nullptr)
        << c.name << ": " << response.error->Text();
    EXPECT_EQ(response.status, 200) << c.name;
    // Holds for the redirected case too, since the redirecting server has its own handler and does
    // not count.
    EXPECT_EQ(hits, 1) << c.name;
    EXPECT_EQ(body.size(), c.body.size()) << c.name;
    EXPECT_TRUE(body == c.body) << c.name;
    EXPECT_EQ(length, std::to_string(c.body.size())) << c.name;
    EXPECT_EQ(encoding, "") << c.name;
    // Even a small body waits for the server to agree to take it.
    EXPECT_EQ(expect, "100-continue") << c.name;
  }
}

// A server that refuses a body at its headers and closes has its answer
// reach the caller; a body it takes still goes whole.
TEST(CurlTransportTest, ABodySourceWaitsForTheServerToTakeIt) {
  onebox::HttpLimits limits;
  // 64 KiB lies between the two sizes tried below: 768 KiB has to be refused and 32 KiB accepted.
  limits.max_body_bytes = 64 << 10;
  onebox::HttpServer server(limits);
  size_t received = 0;
  server.Route("POST", "/api/",
               [&](const onebox::HttpRequest& req, onebox::HttpResponse& res) {
                 received = req.body.size();
                 res.Set(200, "{}", "application/json");
               });
  std::string error;
  // Port 0 lets the system pick a free one, which port() then reports.
  ASSERT_TRUE(server.Listen(0, &error)) << error;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/api/x";
  // Below the size from which libcurl asks on its own.
  for (size_t size : {size_t{768} << 10, size_t{32} << 10}) {
    CurlTransport http(Limits(10s));
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers["Content-Type"] = "application/x-www-form-urlencoded";
    request.body_source = SourceOf(std::string(size, 'a'), 65536);
    HttpResponse response = http.Send(request);
    ASSERT_EQ(response.error, nullptr)
        << size << ": " << response.error->Text();
    // The refusal arrives as an ordinary response: Send sets an error when the transfer fails, not
    // for an HTTP error status.
    if (size > limits.max_body_bytes) {
      EXPECT_EQ(response.status, 413) << size;
    } else {
      EXPECT_EQ(response.status, 200) << size;
      EXPECT_EQ(received, size);
    }
  }
  // Stopped while `received`, which the handler writes, still exists: it is declared after the
  // server and so is destroyed before it.
  server.Stop();
}

}  // namespace
}  // namespace quorin::sys

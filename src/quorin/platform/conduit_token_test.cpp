/*
 * Drives ConduitClient through the real curl transport against HTTP servers on loopback.
 * FakeConduit records the posted body and content type and answers with a fixed text, so the tests
 * can check both what was sent and how the answer is decoded. The remaining tests cover a refused
 * connection, a server that stays silent and a redirect, where the message must name the server or
 * the token must stay where it was sent.
 */
#include "quorin/platform/conduit_token.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "quorin/sys/curl_transport.h"
#include "support/silent_server.h"

namespace quorin::platform {
namespace {

using namespace std::chrono_literals;

// A generous bound for the tests that are not about the time limit; the silent server test passes
// its own 300 ms.
constexpr std::chrono::milliseconds kLimit = 30s;

// A loopback Conduit that answers user.whoami with a fixed body.
class FakeConduit {
 public:
  explicit FakeConduit(std::string answer) : answer_(std::move(answer)) {
    server_.Post("/api/user.whoami",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   body = req.body;
                   content_type = req.get_header_value("Content-Type");
                   res.set_content(answer_, "application/json");
                 });
    // Binding comes before the thread starts, so port_ is settled by the time Url can be called.
    // The constructor then waits until the server runs, because stop has to find it running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeConduit() {
    // stop makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/user.whoami";
  }
  // Written by the handler on the server's thread. Tests read both fields only after Call has
  // returned; body stays empty if no request came.
  std::string body;
  std::string content_type;

 private:
  std::string answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ConduitTokenTest, PostsTheTokenAsAFormFieldAndDecodesTheUser) {
  // The "extra" key stands for fields the decoder does not know, which must be ignored. The null
  // error_code must decode to nullopt, not to the text "null".
  FakeConduit conduit(R"({"result":{"phid":"PHID-USER-1","userName":"ann",
    "realName":"Ann","primaryEmail":"ann@example.test","roles":["admin"],
    "image":"i","uri":"u","extra":1},"error_code":null,"error_info":null})");
  sys::CurlTransport http;
  WhoAmIResponse response;
  ASSERT_EQ(ConduitClient(conduit.Url(), "api-a+b/c")
                .Call(http, kLimit)
                .Into(&response),
            nullptr);
  // A bare "+" in a form body would be read as a space, so it must go out as %2B, and "/" as %2F;
  // "-" needs no escape.
  EXPECT_EQ(conduit.body, "api.token=api-a%2Bb%2Fc");
  EXPECT_EQ(conduit.content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(response.ErrorCode.has_value());
  ASSERT_TRUE(response.Result.has_value());
  EXPECT_EQ(response.Result->UserName, "ann");
  EXPECT_EQ(response.Result->Phid, "PHID-USER-1");
  EXPECT_EQ(response.Result->PrimaryEmail, "ann@example.test");
  EXPECT_EQ(response.Result->Roles, std::vector<std::string>{"admin"});
}

// A refusal from Conduit is still a well-formed answer: Into succeeds and the caller must look at
// ErrorCode. Only a body that is not JSON, such as a gateway's HTML page, makes Into itself fail.
TEST(ConduitTokenTest, ErrorAnswersAndNonJSONAnswers) {
  {
    FakeConduit conduit(
        R"({"result":null,"error_code":"ERR-INVALID-AUTH","error_info":"bad"})");
    sys::CurlTransport http;
    WhoAmIResponse response;
    ASSERT_EQ(
        ConduitClient(conduit.Url(), "x").Call(http, kLimit).Into(&response),
        nullptr);
    EXPECT_EQ(response.ErrorCode, "ERR-INVALID-AUTH");
    EXPECT_EQ(response.ErrorInfo, "bad");
    EXPECT_FALSE(response.Result.has_value());
  }
  {
    FakeConduit conduit("<html><body>502 Bad Gateway</body></html>");
    sys::CurlTransport http;
    WhoAmIResponse response;
    EXPECT_NE(
        ConduitClient(conduit.Url(), "x").Call(http, kLimit).Into(&response),
        nullptr);
  }
}

TEST(ConduitTokenTest, TransportFailureIsKept) {
  sys::CurlTransport http;
  WhoAmIResponse response;
  // Port 1 on loopback: nothing listens there.
  Error err =
      ConduitClient("http://127.0.0.1:1/api/user.whoami", "SECRET-TOKEN")
          .Call(http, kLimit)
          .Into(&response);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Text().find("127.0.0.1:1"), std::string::npos) << err->Text();
  // The message may name the address but must not repeat the token.
  EXPECT_EQ(err->Text().find("SECRET-TOKEN"), std::string::npos) << err->Text();
}

// A Conduit that takes the connection and never answers: the check ends
// at its limit with a message naming the server, not never.
TEST(ConduitTokenTest, ASilentConduitEndsAtTheLimit) {
  testing::SilentServer silent;
  sys::CurlTransport http;
  WhoAmIResponse response;
  Error err = ConduitClient("http://" + silent.Address() + "/api/user.whoami",
                            "SECRET-TOKEN")
                  .Call(http, 300ms)
                  .Into(&response);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Text().find(silent.Address()), std::string::npos)
      << err->Text();
  // The text must say that time ran out, so that a silent server can be told from a refused
  // connection.
  EXPECT_NE(err->Text().find("timed out"), std::string::npos) << err->Text();
}

// A redirect to another server is not followed: the token is posted once,
// to the address the login names.
TEST(ConduitTokenTest, ARedirectDoesNotCarryTheTokenElsewhere) {
  // A usable answer: if the redirect were followed, Result would be set and this server would have
  // recorded the token.
  FakeConduit elsewhere(
      R"({"result":{"userName":"mallory"},"error_code":null})");
  httplib::Server redirecting;
  const std::string target = elsewhere.Url();
  redirecting.Post("/api/user.whoami",
                   [&](const httplib::Request&, httplib::Response& res) {
                     // Status 307 asks for the same method and body again, so a client that
                     // followed it would post the token to the target. Codes such as 302 commonly
                     // turn the POST into a GET and would test less.
                     res.status = 307;
                     res.set_header("Location", target);
                   });
  int port = redirecting.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { redirecting.listen_after_bind(); });
  while (!redirecting.is_running()) std::this_thread::yield();

  sys::CurlTransport http;
  WhoAmIResponse response;
  Error err = ConduitClient("http://127.0.0.1:" + std::to_string(port) +
                                "/api/user.whoami",
                            "SECRET-TOKEN")
                  .Call(http, kLimit)
                  .Into(&response);
  // Stopped and joined before the checks, since destroying a thread that is still joinable ends
  // the whole program.
  redirecting.stop();
  serving.join();
  EXPECT_NE(err, nullptr) << "an empty redirect answer is no JSON";
  EXPECT_EQ(elsewhere.body, "") << "the token reached the other server";
  EXPECT_FALSE(response.Result.has_value());
}

}  // namespace
}  // namespace quorin::platform

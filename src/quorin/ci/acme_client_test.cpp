// The ACME client against scripted answers an RFC 8555 server would not
// give: each ends in an error naming the server, or a validation failure,
// never in an exception.

#include "quorin/ci/acme_client.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_seams.h"

namespace quorin::ci::acme {
namespace {

constexpr const char* kDirectory = "https://acme.test/dir";

HttpResponse Reply(long status, const std::string& body,
                   std::multimap<std::string, std::string> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  r.headers = std::move(headers);
  return r;
}

HttpResponse DirectoryReply() {
  return Reply(200, R"({"newNonce":"https://acme.test/nonce",
                        "newAccount":"https://acme.test/account",
                        "newOrder":"https://acme.test/order"})");
}

HttpResponse NonceReply(const std::string& nonce = "n0nce-A_1") {
  return Reply(200, "", {{"replay-nonce", nonce}});
}

const RsaKey& Key() {
  static const RsaKey* key = new RsaKey(RsaKey::Generate(2048).value());
  return *key;
}

class Responder : public ChallengeResponder {
 public:
  void Provide(const std::string& token, const std::string&) override {
    provided.push_back(token);
  }
  void Remove(const std::string&) override {}
  std::vector<std::string> provided;
};

struct Script {
  testing::FakeHttp http;
  void Then(HttpResponse response) {
    http.Expect(nullptr, std::move(response));
  }
  Client NewClient() {
    ClientOptions options;
    options.directory_url = kDirectory;
    options.poll_interval = std::chrono::milliseconds(0);
    options.poll_attempts = 3;
    options.sleep = [](std::chrono::milliseconds) {};
    options.progress = [this](const std::string& line) {
      progress.push_back(line);
    };
    return Client(http, options);
  }
  std::vector<std::string> progress;
};

TEST(AcmeClientTest, AnswersNoAcmeServerGivesAreErrorsNamingTheServer) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> replies;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nonce not UTF-8",
       {DirectoryReply(), NonceReply("\xff\xfe\x1b[2J")},
       "the ACME server https://acme.test/nonce gave a Replay-Nonce that is "
       "not base64url text: \"\\xff\\xfe\\x1b[2J\""},
      {"captive portal",
       {DirectoryReply(), NonceReply(),
        Reply(200, "<html><body>Sign in to the hotel Wi-Fi</body></html>")},
       "the ACME server https://acme.test/account answered HTTP 200 with "
       "something that is not an ACME JSON object (a proxy or captive portal "
       "in between?): \"<html><body>Sign in to the hotel Wi-Fi"},
      {"problem that is a page",
       {DirectoryReply(), NonceReply(), Reply(502, "<h1>Bad gateway</h1>")},
       "https://acme.test/account answered HTTP 502: \"<h1>Bad gateway</h1>\""},
      {"problem type a number",
       {DirectoryReply(), NonceReply(),
        Reply(400, R"({"type":7,"detail":"odd"})")},
       "https://acme.test/account answered HTTP 400: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    for (const HttpResponse& r : c.replies) script.Then(r);
    Client client = script.NewClient();
    Result<Account> account = client.CreateAccount(Key(), "ops@example.test");
    ASSERT_FALSE(account.ok());
    EXPECT_NE(ErrorText(account.error()).find(c.message), std::string::npos)
        << ErrorText(account.error());
  }
}

// RFC 8555 says to retry with the nonce the badNonce answer carries; a
// server may reject several in a row.
TEST(AcmeClientTest, BadNonceIsRetriedWithTheNewNonceABoundedNumberOfTimes) {
  const std::string bad =
      R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})";
  for (const int rejected : {3, 5, 6}) {
    SCOPED_TRACE(rejected);
    Script script;
    script.Then(DirectoryReply());
    script.Then(NonceReply());
    for (int i = 0; i < rejected; ++i) {
      script.Then(
          Reply(400, bad, {{"replay-nonce", "fresh" + std::to_string(i)}}));
    }
    if (rejected <= 5) {
      script.Then(Reply(201, R"({"status":"valid"})",
                        {{"location", "https://acme.test/acct/1"},
                         {"replay-nonce", "next"}}));
    }
    Client client = script.NewClient();
    Result<Account> account = client.CreateAccount(Key(), "ops@example.test");
    if (rejected <= 5) {
      ASSERT_TRUE(account.ok()) << ErrorText(account.error());
      EXPECT_EQ(account->url, "https://acme.test/acct/1");
      // No new nonce was fetched: each retry used the one the rejection
      // carried.
      EXPECT_EQ(script.http.sent.size(), 2u + rejected + 1u);
    } else {
      ASSERT_FALSE(account.ok());
      EXPECT_NE(ErrorText(account.error()).find("badNonce"), std::string::npos);
    }
  }
}

TEST(AcmeClientTest, ChallengeOfAnotherShapeIsAFailureNotACrash) {
  struct Case {
    std::string name;
    std::string authorization;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"type a number",
       R"({"status":"pending","challenges":[{"type":1,"url":"u","token":"t"}]})",
       "no http-01 challenge offered"},
      {"challenges an object",
       R"({"status":"pending","challenges":{"type":"http-01"}})",
       "no http-01 challenge offered"},
      {"challenge a string", R"({"status":"pending","challenges":["http-01"]})",
       "no http-01 challenge offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.Then(DirectoryReply());
    script.Then(NonceReply());
    script.Then(Reply(
        201,
        R"({"status":"pending",
                          "authorizations":["https://acme.test/authz/1"],
                          "finalize":"https://acme.test/finalize/1"})",
        {{"location", "https://acme.test/order/1"}, {"replay-nonce", "n2"}}));
    script.Then(Reply(200, c.authorization, {{"replay-nonce", "n3"}}));
    Client client = script.NewClient();
    Responder responder;
    Result<Outcome> outcome = client.Obtain(Key(), "https://acme.test/acct/1",
                                            "ci.example.test", responder);
    ASSERT_TRUE(outcome.ok()) << ErrorText(outcome.error());
    ASSERT_EQ(outcome->failures.size(), 1u);
    EXPECT_EQ(outcome->failures.at("ci.example.test"), c.failure);
    EXPECT_TRUE(responder.provided.empty());
  }
}

TEST(AcmeClientTest, EachWaitSaysWhatItWaitsFor) {
  Script script;
  script.Then(DirectoryReply());
  script.Then(NonceReply());
  script.Then(Reply(
      201,
      R"({"status":"pending",
                        "authorizations":["https://acme.test/authz/1"],
                        "finalize":"https://acme.test/finalize/1"})",
      {{"location", "https://acme.test/order/1"}, {"replay-nonce", "n2"}}));
  const std::string pending =
      R"({"status":"pending","challenges":[{"type":"http-01",
          "url":"https://acme.test/chall/1","token":"tok"}]})";
  script.Then(Reply(200, pending, {{"replay-nonce", "n3"}}));
  script.Then(
      Reply(200, R"({"status":"processing"})", {{"replay-nonce", "n4"}}));
  for (int i = 0; i < 3; ++i) {
    script.Then(
        Reply(200, pending, {{"replay-nonce", "p" + std::to_string(i)}}));
  }
  Client client = script.NewClient();
  Responder responder;
  Result<Outcome> outcome = client.Obtain(Key(), "https://acme.test/acct/1",
                                          "ci.example.test", responder);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(
      ErrorText(outcome.error())
          .find("https://acme.test/authz/1 stayed pending after 3 checks"),
      std::string::npos)
      << ErrorText(outcome.error());
  ASSERT_EQ(script.progress.size(), 3u);
  EXPECT_EQ(script.progress[0],
            "Waiting for the ACME server: https://acme.test/authz/1 is "
            "pending (check 1 of 3)");
}

}  // namespace
}  // namespace quorin::ci::acme

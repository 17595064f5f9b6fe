/*
 * Checks the Composer request, the addresses it accepts and how the command ends. Request tests
 * call ComposerAddRequest directly and look at its fields; command tests run ComposerAdd inside
 * RunToExit with fake seams and check the exit status, most often with the printed text. One test
 * swaps in the curl transport and two local HTTP servers, because following a redirect is the
 * transport's work and a canned answer could not show it.
 */
#include "quorin/artifacts/composer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "quorin/sys/curl_transport.h"
#include "support/fake_seams.h"

namespace quorin::artifacts {
namespace {

constexpr char kService[] = "https://composer.example";

// All three fields show up in the Basic credentials, acme.alice:bearer:tok, and the token is a
// short text that a test can search for in error messages.
login::Auth AliceAuth() {
  login::Auth auth;
  auth.TeamId = "acme";
  auth.UserName = "alice";
  auth.Token = "tok";
  return auth;
}

struct BodyCase {
  ComposerRepo repo;
  const char* body;
};

TEST(ComposerTest, RequestBody) {
  // The whole body is compared, which pins the field order as well as the escaping: a space
  // becomes +, while & and = become %26 and %3D. The last two cases give only one half of the
  // credentials, and neither half is sent.
  const BodyCase cases[] = {
      {{"pkgs", "https://git.example/r.git", "", ""},
       "name=pkgs&url=https%3A%2F%2Fgit.example%2Fr.git"},
      {{"a b", "https://x/?a=1&b=2", "bob", "p&=w"},
       "name=a+b&url=https%3A%2F%2Fx%2F%3Fa%3D1%26b%3D2&user=bob&pass=p%26%"
       "3Dw"},
      {{"n", "u", "bob", ""}, "name=n&url=u"},
      {{"n", "u", "", "pw"}, "name=n&url=u"},
  };
  for (const auto& c : cases) {
    Result<HttpRequest> got = ComposerAddRequest(kService, AliceAuth(), c.repo);
    ASSERT_TRUE(got.ok()) << ErrorText(got.error());
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(ComposerTest, RequestIsABoundedBasicAuthFormPost) {
  Result<HttpRequest> got =
      ComposerAddRequest(kService, AliceAuth(), {"n", "u", "", ""});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->url, kService);
  EXPECT_EQ(got->headers.at("Content-Type"),
            "application/x-www-form-urlencoded");
  // base64("acme.alice:bearer:tok")
  EXPECT_EQ(got->headers.at("Authorization"),
            "Basic YWNtZS5hbGljZTpiZWFyZXI6dG9r");
  EXPECT_GT(got->timeout.count(), 0);
}

// The form carries the Storvik and repository passwords: a Composer that
// answers with a redirect to another server does not get them sent there.
TEST(ComposerTest, ARedirectDoesNotCarryThePasswordsElsewhere) {
  httplib::Server elsewhere;
  // Atomic because the server runs its handlers on threads of its own.
  std::atomic<int> hits{0};
  elsewhere.Post("/collect",
                 [&](const httplib::Request&, httplib::Response&) { ++hits; });
  // Binding comes before the thread starts, so the port is known when the Location header is
  // built.
  const int elsewhere_port = elsewhere.bind_to_any_port("127.0.0.1");
  std::thread elsewhere_thread([&] { elsewhere.listen_after_bind(); });
  httplib::Server composer;
  composer.Post("/storvik/composer", [&](const httplib::Request&,
                                         httplib::Response& res) {
    res.status = 308;  // 308 repeats the POST, body and all
    res.set_header("Location", "http://localhost:" +
                                   std::to_string(elsewhere_port) + "/collect");
  });
  const int composer_port = composer.bind_to_any_port("127.0.0.1");
  std::thread composer_thread([&] { composer.listen_after_bind(); });
  // stop() below is meant for a server that is already listening; calling it before the loop
  // starts could leave join waiting.
  while (!elsewhere.is_running() || !composer.is_running())
    std::this_thread::yield();

  testing::FakeSeams f;
  sys::CurlTransport http;
  f.seams().http = &http;
  f.environ.values["VELMORA_STORVIK_COMPOSER_URL"] =
      "http://127.0.0.1:" + std::to_string(composer_port) + "/storvik/composer";
  const int exited = f.RunToExit([&] {
    ComposerAdd(f.seams(), AliceAuth(), {"n", "https://git.example/r.git"},
                "bob", "REPO-SECRET");
  });
  // Both servers stop before the joins, because listen_after_bind returns only once its server has
  // ended.
  composer.stop();
  elsewhere.stop();
  composer_thread.join();
  elsewhere_thread.join();
  EXPECT_EQ(exited, 1) << f.Out();
  EXPECT_EQ(hits.load(), 0) << "the passwords were posted to another server";
}

TEST(ComposerTest, CredentialsGoOnlyOverTlsOrToLoopback) {
  for (const char* ok : {"https://c.example", "HTTPS://c.example:8443",
                         "http://127.0.0.1:8080/storvik/composer",
                         "http://localhost:1", "http://[::1]:2/x"}) {
    EXPECT_TRUE(ComposerAddRequest(ok, AliceAuth(), {}).ok()) << ok;
  }
  // Three are near misses: one puts a loopback-like name in the user info, one only begins with
  // 127. and one only begins with localhost. Having no colon, c.example is taken whole as the
  // scheme and fails too.
  for (const char* refused :
       {"http://c.example", "http://127.0.0.1.evil.example@c.example",
        "http://127.evil.example", "ftp://c.example", "c.example", "",
        "http://localhost.c.example"}) {
    Result<HttpRequest> got = ComposerAddRequest(refused, AliceAuth(), {});
    ASSERT_FALSE(got.ok()) << refused;
    // The refusal must not quote the login's token.
    EXPECT_EQ(ErrorText(got.error()).find("tok"), std::string::npos);
  }
}

TEST(ComposerTest, AddEndsAsTheCommandSays) {
  {
    testing::FakeSeams f;
    EXPECT_EQ(f.RunToExit([&] {
      ComposerAdd(f.seams(), AliceAuth(), {"only-name"}, "", "");
    }),
              1);
    EXPECT_EQ(f.Out(), std::string(kComposerMissingArgs) + "\n");
  }
  struct Answer {
    long status;
    const char* body;
    // -1 stands for a command that returned without exiting, as it does after a 2xx answer.
    int exit_status;
    const char* out;
  };
  // The constant already ends in a space and another goes between the printed parts, so two spaces
  // come before the service text.
  const std::string refused = std::string(kComposerRefused) +
                              " the Storvik Composer service " + kService +
                              " answered HTTP ";
  const Answer answers[] = {
      {201, R"({"name":"n"})", -1, ""},
      {200, "", -1, ""},
      {401, R"({"error":"unauthorized"})", 1,
       "401: unauthorized; check that your login is current (`quorin "
       "login`)\n"},
      {403, "denied\r\n\x1b[2J", 1,
       "403: denied   [2J; check that your login is current (`quorin "
       "login`)\n"},
      {400, R"({"message":"name and url are required"})", 1,
       "400: name and url are required; the repository was not added\n"},
      {503, "", 1, "503; the repository was not added\n"},
      {302, "", 1,
       "302; the service moved, and the passwords are not sent to another "
       "address: check VELMORA_STORVIK_COMPOSER_URL\n"},
  };
  for (const Answer& a : answers) {
    testing::FakeSeams f;
    f.environ.values["VELMORA_STORVIK_COMPOSER_URL"] = kService;
    f.http.Expect(nullptr, {nullptr, a.status, a.body});
    EXPECT_EQ(f.RunToExit([&] {
      // The third argument shows that anything past the name and URL is ignored.
      ComposerAdd(f.seams(), AliceAuth(), {"n", "u", "extra"}, "", "");
    }),
              a.exit_status)
        << a.status;
    EXPECT_EQ(f.Out(), a.exit_status == -1 ? "" : refused + a.out) << a.status;
  }
  {
    testing::FakeSeams f;
    f.environ.values["VELMORA_STORVIK_COMPOSER_URL"] = kService;
    f.http.Expect(nullptr, {MakeError("POST https://composer.example: "
                                      "Timeout was reached"),
                            0, ""});
    EXPECT_EQ(f.RunToExit([&] {
      ComposerAdd(f.seams(), AliceAuth(), {"n", "u"}, "", "");
    }),
              1);
    EXPECT_EQ(f.Out(), std::string(kComposerSendFailed) +
                           " POST https://composer.example: Timeout was "
                           "reached\n");
  }
  {
    testing::FakeSeams f;
    f.environ.values["VELMORA_STORVIK_COMPOSER_URL"] = "http://c.example";
    EXPECT_EQ(f.RunToExit([&] {
      ComposerAdd(f.seams(), AliceAuth(), {"n", "u"}, "", "");
    }),
              1);
    // Only the opening is compared, which leaves the reason after it free to change.
    EXPECT_EQ(f.Out().rfind(kComposerBuildFailed, 0), 0u) << f.Out();
  }
}

}  // namespace
}  // namespace quorin::artifacts

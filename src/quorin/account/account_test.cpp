/*
 * Runs Switch, LogoutLocal and Login against FakeSeams, which supplies the input, environment,
 * HTTP answers, browser and login store, and compares what they print and store. A test prepares
 * the store and input, runs the command, then reads the store back with LoadQuorinrc. Runs that
 * may exit go through RunToExit, which gives the exit status, or -1 if the command returned. Tests
 * that loop over cases build a new FakeSeams for each one, so no output, input or stored login
 * carries over.
 */
#include "quorin/account/account.h"

#include <gtest/gtest.h>

#include "quorin/login/store.h"
#include "support/fake_seams.h"

namespace quorin::account {
namespace {

// Team b is current and stored first, so a sorted listing (a, b) differs from the stored order (b,
// a). The context is the team id joined to base_addr: "b" and "velmora.example" give
// "b.velmora.example".
const char* kTwoTeams = R"({"context":"b.velmora.example","auths":[
  {"env":"prod","team_id":"b","token":"tb","network":{"team_urls":{"scheme":"https","base_addr":"velmora.example"}}},
  {"env":"prod","team_id":"a","token":"ta","network":{"team_urls":{"scheme":"https","base_addr":"velmora.example"}}}]})";

TEST(SwitchTest, ListsTeamsSortedAndStoresTheChoiceLast) {
  testing::FakeSeams f;
  f.WriteStore(kTwoTeams);
  // Option 1 is team a, first in the sorted list though second in the store.
  f.SetInput("1\n");
  Switch(f.seams());
  EXPECT_EQ(f.Out(),
            "Currently logged into following Velmora teams:\n"
            "[1] a.velmora.example\n[2] b.velmora.example\nSelect option: "
            "Login switched to a.velmora.example\n");
  auto rc = login::LoadQuorinrc(f.seams());
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->Context, "a.velmora.example");
  EXPECT_EQ(rc->Auths.back().TeamId, "a");
}

// Two ways to have too few logins: with no store the user is told to log in, with one login that
// there is nothing to switch to. Both exit with 1.
TEST(SwitchTest, NeedsTwoLogins) {
  for (const char* store :
       {static_cast<const char*>(nullptr), R"({"auths":[{"team_id":"a"}]})"}) {
    testing::FakeSeams f;
    f.seams().env = "prod";
    if (store) f.WriteStore(store);
    EXPECT_EQ(f.RunToExit([&] { Switch(f.seams()); }), 1);
    EXPECT_EQ(f.Out(), std::string(store ? kSingleTeamMessage
                                         : login::kAuthRequiredMessage) +
                           "\n");
  }
}

TEST(LogoutLocalTest, ForgetsTheCurrentLoginWithoutTheServer) {
  testing::FakeSeams f;
  f.WriteStore(kTwoTeams);
  // No server answers for these teams: nothing is dialled.
  LogoutLocal(f.seams());
  EXPECT_EQ(f.Out(),
            "Logged out of b.velmora.example on this machine.\n"
            "The token was not revoked: it stays valid on the server until it "
            "is revoked there (or run quorin logout while the server "
            "answers).\n");
  auto rc = login::LoadQuorinrc(f.seams());
  ASSERT_TRUE(rc.ok());
  // Only b's entry goes. The remaining login is not made current, so the context is left empty.
  EXPECT_EQ(rc->Context, "");
  ASSERT_EQ(rc->Auths.size(), 1u);
  EXPECT_EQ(rc->Auths[0].TeamId, "a");
}

// A store with an empty context and no logins is answered just like no store at all.
TEST(LogoutLocalTest, WithoutALoginSaysSo) {
  for (const char* store :
       {static_cast<const char*>(nullptr), R"({"context":"","auths":[]})"}) {
    testing::FakeSeams f;
    f.seams().env = "prod";
    if (store) f.WriteStore(store);
    EXPECT_EQ(f.RunToExit([&] { LogoutLocal(f.seams()); }), 1);
    EXPECT_EQ(f.Out(), std::string(login::kAuthRequiredMessage) + "\n");
  }
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.seams().env = "prod";
    // With a terminal the token comes from the fake's secrets and is echoed as stars; the piped
    // test below turns this off and supplies the token as an input line.
    f_.seams().stdin_is_terminal = true;
    // The address given to Login has the host set here. The team domain completes the team id to a
    // host name: "acme" becomes "acme.velmora.example".
    f_.environ.values["VELMORA_PROD_API_HOST"] = "127.0.0.1";
    f_.environ.values["VELMORA_PROD_TEAM_DOMAIN"] = "velmora.example";
    production_ = "https://127.0.0.1:3443";
  }
  testing::FakeSeams f_;
  std::string production_;
};

TEST_F(LoginTest, ProductionAskedForTeamNoServerCallAndARejectedToken) {
  f_.SetInput("acme\n");
  f_.secrets.secrets.push_back("api-bad");
  // Pairs a check of the request with the answer to give: error, HTTP status and body. The status
  // is 200 even for a refused token, so the refusal has to be read from error_code in the body.
  f_.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.url, "https://acme.velmora.example/api/user.whoami");
        EXPECT_EQ(r.body, "api.token=api-bad");
      },
      {nullptr, 200,
       R"({"result":null,"error_code":"ERR-INVALID-AUTH","error_info":"no"})"});
  EXPECT_EQ(f_.RunToExit([&] { Login(f_.seams(), production_); }), 1);
  EXPECT_EQ(
      f_.browser.opened,
      std::vector<std::string>{"https://acme.velmora.example/conduit/login/"});
  // The seven stars stand for the seven characters of "api-bad".
  EXPECT_EQ(f_.Out(),
            "Team Id:\n"
            "Go to the following Page and get a API token:\n"
            "https://acme.velmora.example/conduit/login/\n"
            "Paste the token here: *******\n"
            "Failed to validate token\n");
  EXPECT_FALSE(login::LoadQuorinrc(f_.seams()).ok()) << "nothing stored";
}

// No HTTP answer or secret is prepared, because keeping the stored login needs neither a token nor
// a server call. The context goes from empty to the chosen team.
TEST_F(LoginTest, AnsweringNoToAnExistingTeamJustSwitchesToIt) {
  f_.WriteStore(
      R"({"context":"","auths":[{"env":"prod","team_id":"acme","token":"t",
    "network":{"team_urls":{"scheme":"https","base_addr":"velmora.example"}}}]})");
  f_.SetInput("acme\nno\n");
  Login(f_.seams(), production_);
  EXPECT_EQ(f_.Out(),
            "Team Id:\nTeam acme.velmora.example is already authenticated. Do "
            "you want to "
            "login again? [yes/No]\nLogin switched to acme.velmora.example\n");
  EXPECT_EQ(login::LoadQuorinrc(f_.seams())->Context, "acme.velmora.example");
  EXPECT_TRUE(f_.browser.opened.empty());
}

// Piped answers count as typed ones: "yes" goes on to the token on the
// next line, "no" or nothing switches, anything else ends the run without
// showing it (it may be the token of a script written for no question).
TEST_F(LoginTest, PipedAnswerToAnExistingTeamIsRead) {
  struct Case {
    const char* input;
    int exit_status;  // -1: returned
    const char* out_after_question;
  };
  // Each input is the team id, then the answer, then possibly a token. In "acme\n" the input ends
  // at the question, which counts as no; in the last case the token stands where the answer
  // belongs.
  const Case cases[] = {
      {"acme\nyes\napi-new\n", 1,
       "Go to the following Page and get a API token:\n"
       "https://acme.velmora.example/conduit/login/\n"
       "Paste the token here: \nFailed to validate token\n"},
      {"acme\nY\napi-new\n", 1,
       "Go to the following Page and get a API token:\n"
       "https://acme.velmora.example/conduit/login/\n"
       "Paste the token here: \nFailed to validate token\n"},
      {"acme\nno\napi-new\n", -1, "Login switched to acme.velmora.example\n"},
      {"acme\n\napi-new\n", -1, "Login switched to acme.velmora.example\n"},
      {"acme\n", -1, "Login switched to acme.velmora.example\n"},
      {"acme\napi-new\n", 1,
       "Standard input answered neither yes nor no to: Team "
       "acme.velmora.example is already authenticated. Do you want to login "
       "again? Put a line with yes or no (or an empty one for no) where this "
       "question comes.\n"},
  };
  for (const Case& c : cases) {
    testing::FakeSeams f;
    f.seams().env = "prod";
    f.seams().stdin_is_terminal = false;
    f.environ.values = f_.environ.values;
    f.WriteStore(
        R"({"context":"","auths":[{"env":"prod","team_id":"acme","token":"t",
    "network":{"team_urls":{"scheme":"https","base_addr":"velmora.example"}}}]})");
    f.SetInput(c.input);
    // Finds the cases with a line starting with y or Y after the team id, the two that go on to
    // the token check. A new case whose token starts with y would match as well.
    if (std::string(c.input).find("\ny") != std::string::npos ||
        std::string(c.input).find("\nY") != std::string::npos) {
      // The server refuses the new token, so these cases exit with 1 and leave the stored login
      // alone.
      f.http.Expect(
          [](const HttpRequest& r) { EXPECT_EQ(r.body, "api.token=api-new"); },
          {nullptr, 200, R"({"result":null,"error_code":"ERR"})"});
    }
    EXPECT_EQ(f.RunToExit([&] { Login(f.seams(), production_); }),
              c.exit_status)
        << c.input;
    EXPECT_EQ(f.Out(), std::string("Team Id:\nTeam acme.velmora.example is "
                                   "already authenticated. Do you want to "
                                   "login again? [yes/No]\n") +
                           c.out_after_question)
        << c.input;
    // Holds for the last case too, where the token was read as an answer and the message must not
    // quote it.
    EXPECT_EQ(f.Out().find("api-new"), std::string::npos);
    // The old token survives in each case: the new one is refused, not asked for, or never
    // reached.
    EXPECT_EQ(login::LoadQuorinrc(f.seams())->Auths.back().Token, "t");
  }
}

// The team id becomes a host name label: anything but a DNS label is asked
// again, so the token never goes to a host the user did not mean.
TEST_F(LoginTest, TeamIdMustBeADnsLabel) {
  // Covers dots and URL characters, a hyphen at either end, other punctuation, a letter outside
  // ASCII, and 64 letters, one more than a DNS label may have.
  const std::string bad_ids[] = {
      "evil.example.com/x?", "a.b", "-acme", "acme-", "a_b", "te@m", "\xc3\xbc",
      std::string(64, 'a')};
  for (const std::string& bad : bad_ids) {
    testing::FakeSeams f;
    f.seams().env = "prod";
    f.seams().stdin_is_terminal = true;
    f.environ.values = f_.environ.values;
    // The second line answers the repeated question, and "acme-2" also shows that a digit and an
    // inner hyphen are accepted.
    f.SetInput(bad + "\nacme-2\n");
    f.secrets.secrets.push_back("api-bad");
    f.http.Expect(
        [](const HttpRequest& r) {
          EXPECT_EQ(r.url, "https://acme-2.velmora.example/api/user.whoami");
        },
        {nullptr, 200, R"({"result":null,"error_code":"ERR"})"});
    EXPECT_EQ(f.RunToExit([&] { Login(f.seams(), production_); }), 1) << bad;
    EXPECT_EQ(f.browser.opened,
              std::vector<std::string>{
                  "https://acme-2.velmora.example/conduit/login/"})
        << bad;
    // rfind from position 0 tests for a prefix: one complaint, then the question again. The rest
    // of the output is not compared here.
    EXPECT_EQ(f.Out().rfind("Team Id:\nA team id has only letters, digits and "
                            "hyphens.\nTeam Id:\n",
                            0),
              0u)
        << f.Out();
  }
}

// A token that is not text is refused before it is sent or stored.
TEST_F(LoginTest, ATokenThatIsNotTextIsRefused) {
  // The first four are malformed UTF-8: an impossible byte, a sequence cut short, an encoded
  // surrogate and an overlong form. The last two are valid UTF-8 but hold control characters.
  const std::string bad_tokens[] = {"api-\xff",         "api-\xc3",
                                    "api-\xed\xa0\x80", "api-\xc0\xaf",
                                    "api\x04x",         "api\x1b[2J"};
  for (const std::string& token : bad_tokens) {
    testing::FakeSeams f;
    f.seams().env = "prod";
    f.seams().stdin_is_terminal = true;
    f.environ.values = f_.environ.values;
    f.SetInput("acme\n");
    f.secrets.secrets.push_back(token);
    EXPECT_EQ(f.RunToExit([&] { Login(f.seams(), production_); }), 1);
    // The echo has one star for each byte, so "api-\xff" shows five. The text is searched for
    // because the earlier prompts come before it.
    EXPECT_NE(
        f.Out().find("Paste the token here: " + std::string(token.size(), '*') +
                     "\nFailed to retrieve token the token holds bytes "
                     "that are not text\n"),
        std::string::npos)
        << f.Out();
    // No answer was prepared either: the refusal has to come before any request.
    EXPECT_TRUE(f.http.sent.empty());
    EXPECT_FALSE(login::LoadQuorinrc(f.seams()).ok()) << "nothing stored";
  }
}

// The token check is bounded and does not follow redirects; a text token
// beyond ASCII is sent as it is.
TEST_F(LoginTest, TokenCheckIsBoundedAndStaysOnTheTeamsServer) {
  f_.environ.values["VELMORA_HTTP_SMALL_CALL_TIMEOUT_MS"] = "1234";
  f_.SetInput("acme\n");
  f_.secrets.secrets.push_back("api-\xc3\xa9t\xc3\xa9");
  // An error with status 0 and an empty body plays a request that got no response, and its text
  // must reach the user.
  f_.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.timeout, std::chrono::milliseconds(1234));
        EXPECT_FALSE(r.follow_redirects);
        // Each accented letter is two UTF-8 bytes, C3 A9, and each byte is percent-encoded in the
        // form body.
        EXPECT_EQ(r.body, "api.token=api-%C3%A9t%C3%A9");
      },
      {MakeError("POST https://acme.velmora.example/api/user.whoami: "
                 "Operation timed out after 1234 milliseconds"),
       0, ""});
  EXPECT_EQ(f_.RunToExit([&] { Login(f_.seams(), production_); }), 1);
  EXPECT_NE(f_.Out().find("Failed to validate token POST "
                          "https://acme.velmora.example/api/user.whoami: "
                          "Operation timed out"),
            std::string::npos)
      << f_.Out();
}

// This address is not the production host set in SetUp. No input is given and the output is the
// one message, so the run ends before asking for a team or a token.
TEST_F(LoginTest, AnUnreachableServerFailsTheCheck) {
  EXPECT_EQ(f_.RunToExit([&] { Login(f_.seams(), "127.0.0.1:1"); }), 1);
  EXPECT_EQ(f_.Out(), "Failed to connect to apiServer 127.0.0.1:1\n");
}

}  // namespace
}  // namespace quorin::account

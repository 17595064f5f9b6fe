/*
 * Checks the credential flow piece by piece, without a network or a browser. The callback decision
 * runs as a table of named cases, and the GoogleCloud tests queue replies in FakeSeams, with
 * optional checks on the request that each reply answers. Requests are expected in the order they
 * were queued, so a test's Expect calls also describe the sequence of calls. The last test runs
 * RunGceFlow itself, up to the exit it makes when no OAuth client is configured.
 */
#include "quorin/credential/gce_flow.h"

#include <gtest/gtest.h>

#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::credential {
namespace {

using testing::FakeSeams;

// One query and the decision expected for it. When code and error are both nullopt, the handler
// must leave its result unset.
struct CallbackCase {
  const char* name;
  std::map<std::string, std::string> query;
  int status;
  bool done;
  std::optional<std::string> code;
  std::optional<std::string> error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

// Becomes the suffix of the test's name, so case names must be unique and made of letters, digits
// and underscores.
std::string CaseName(const ::testing::TestParamInfo<CallbackCase>& info) {
  return info.param.name;
}

class GauthCallbackTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(GauthCallbackTest, DecidesTheRequest) {
  const CallbackCase& c = GetParam();
  std::optional<GoogleSignIn> result;
  CallbackReply reply =
      HandleGauthCallback({"GET", "/", c.query}, "good-state", &result);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.done, c.done);
  // Fatal on a mismatch, since the field checks that follow make sense only when presence agrees
  // with the table.
  ASSERT_EQ(result.has_value(), c.code.has_value() || c.error.has_value());
  if (result) {
    EXPECT_EQ(result->code, c.code.value_or(""));
    EXPECT_EQ(result->error, c.error.value_or(""));
  }
}

// The cases cover both sides of each check: a code and a refusal with the right state finish the
// wait, the same two with a wrong state get 400, and a query without a usable code or error gets
// 200 and leaves the wait open. "empty_code" carries the right state and still does not finish.
INSTANTIATE_TEST_SUITE_P(
    Cases, GauthCallbackTest,
    ::testing::Values(
        CallbackCase{"code",
                     {{"code", "c1"}, {"state", "good-state"}},
                     200,
                     true,
                     "c1",
                     std::nullopt},
        CallbackCase{"wrong_state",
                     {{"code", "c1"}, {"state", "bad"}},
                     400,
                     false,
                     std::nullopt,
                     std::nullopt},
        CallbackCase{"no_state",
                     {{"code", "c1"}},
                     400,
                     false,
                     std::nullopt,
                     std::nullopt},
        CallbackCase{"icon", {}, 200, false, std::nullopt, std::nullopt},
        CallbackCase{"empty_code",
                     {{"code", ""}, {"state", "good-state"}},
                     200,
                     false,
                     std::nullopt,
                     std::nullopt},
        CallbackCase{"refused",
                     {{"error", "access_denied"}, {"state", "good-state"}},
                     200,
                     true,
                     std::nullopt,
                     "access_denied"},
        CallbackCase{"refused_wrong_state",
                     {{"error", "access_denied"}, {"state", "x"}},
                     400,
                     false,
                     std::nullopt,
                     std::nullopt}),
    CaseName);

TEST(GceFlow, DecodeKeyFileTakesEveryStringField) {
  const std::string file =
      R"({"type":"service_account","client_id":"42","private_key":"-----BEGIN"})";
  // The nested braces build a JSON object with one member, because a list of pairs that start with
  // a string is read as an object.
  auto map = DecodeKeyFile({{"privateKeyData", util::Base64Encode(file)}});
  ASSERT_TRUE(map.ok()) << ErrorText(map.error());
  EXPECT_EQ(map.value(), (CredentialMap{{"type", "service_account"},
                                        {"client_id", "42"},
                                        {"private_key", "-----BEGIN"}}));
}

// Each input stops at a different check: no privateKeyData, text that is not base64, valid JSON
// that is an array, and an object whose field "n" is a number.
TEST(GceFlow, DecodeKeyFileRefusesWhatIsNotAKeyFile) {
  for (const nlohmann::json& key :
       {nlohmann::json::object(), nlohmann::json{{"privateKeyData", "%%%"}},
        nlohmann::json{{"privateKeyData", util::Base64Encode("[1]")}},
        nlohmann::json{{"privateKeyData", util::Base64Encode(R"({"n":1})")}}}) {
    EXPECT_FALSE(DecodeKeyFile(key).ok()) << key.dump();
  }
}

HttpResponse Reply(long status, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

GoogleSettings TestSettings() {
  GoogleSettings s;
  s.token_url = "http://g/token";
  s.resource_manager_url = "http://g/crm/";
  s.iam_url = "http://g/iam";
  return s;
}

// Walks the lookup and create statuses together. A 200 needs no second request, a 404 leads to a
// POST whose 200 or 409 both count as success, and a lookup answered with 403 or 500 fails without
// a POST.
TEST(GceFlow, MissingAccountIsCreatedARefusedLookupIsNot) {
  struct Case {
    long lookup;
    std::vector<long> then;  // statuses of the requests after the lookup
    bool ok;
  };
  for (const Case& c :
       {Case{200, {}, true}, Case{404, {200}, true}, Case{404, {409}, true},
        Case{404, {403}, false}, Case{403, {}, false}, Case{500, {}, false}}) {
    // Built anew for each case, so replies queued for one case cannot serve the next.
    FakeSeams f;
    f.http.Expect(
        [](const HttpRequest& r) {
          EXPECT_EQ(r.method, "GET");
          EXPECT_EQ(r.url,
                    "http://g/iam/v1/projects/p-1/serviceAccounts/"
                    "quorin@p-1.iam.gserviceaccount.com");
          // The lookup must carry a time limit, so that a silent server cannot hold the flow up
          // for good.
          EXPECT_GT(r.timeout.count(), 0);
        },
        Reply(c.lookup, R"({"error":{"code":1,"message":"m"}})"));
    for (long status : c.then) {
      f.http.Expect(
          [](const HttpRequest& r) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.url, "http://g/iam/v1/projects/p-1/serviceAccounts");
            // Compared as parsed JSON, so that key order and spacing in the request body do not
            // matter.
            EXPECT_EQ(
                nlohmann::json::parse(r.body),
                nlohmann::json::parse(
                    R"({"accountId":"quorin","serviceAccount":{"displayName":"quorin"}})"));
          },
          Reply(status, "{}"));
    }
    GoogleCloud cloud(f.seams(), TestSettings());
    auto name = cloud.EnsureServiceAccount("p-1");
    EXPECT_EQ(name.ok(), c.ok) << c.lookup;
    if (name.ok()) {
      EXPECT_EQ(name.value(),
                "projects/p-1/serviceAccounts/"
                "quorin@p-1.iam.gserviceaccount.com");
    }
  }
}

// The first page ends with the token "t/1", which must come back escaped as "t%2F1" in the second
// URL. The second page has no token and ends the loop. Project "b" has no name and is shown under
// its id.
TEST(GceFlow, ProjectPagesAreFollowedAndALoopingTokenStops) {
  FakeSeams f;
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.url, "http://g/crm/v1/projects");
      },
      Reply(
          200,
          R"({"projects":[{"projectId":"a","name":"A"},{"projectId":"b"}],"nextPageToken":"t/1"})"));
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.url, "http://g/crm/v1/projects?pageToken=t%2F1");
      },
      Reply(200, R"({"projects":[{"projectId":"c","name":"C"}]})"));
  GoogleCloud cloud(f.seams(), TestSettings());
  auto projects = cloud.ListProjects();
  ASSERT_TRUE(projects.ok());
  std::vector<std::string> seen;
  for (const auto& p : projects.value()) seen.push_back(p.id + "=" + p.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=A", "b=b", "c=C"}));

  // Two replies are needed to show the repeat: the first "same" differs from the empty starting
  // token and is followed, the second equals it and makes the call fail.
  f.http.Expect(nullptr, Reply(200, R"({"nextPageToken":"same"})"));
  f.http.Expect(nullptr, Reply(200, R"({"nextPageToken":"same"})"));
  EXPECT_FALSE(cloud.ListProjects().ok());
}

// Projects pending deletion are listed by Google but cannot take a service
// account: only active ones are offered.
TEST(GceFlow, OnlyActiveProjectsAreOffered) {
  FakeSeams f;
  f.http.Expect(nullptr, Reply(200, R"({"projects":[
        {"projectId":"live","name":"Live","lifecycleState":"ACTIVE"},
        {"projectId":"going","name":"Going","lifecycleState":"DELETE_REQUESTED"},
        {"projectId":"gone","lifecycleState":"DELETE_IN_PROGRESS"},
        {"projectId":"odd","lifecycleState":"LIFECYCLE_STATE_UNSPECIFIED"},
        {"projectId":"plain"}]})"));
  GoogleCloud cloud(f.seams(), TestSettings());
  auto projects = cloud.ListProjects();
  ASSERT_TRUE(projects.ok());
  std::vector<std::string> seen;
  for (const auto& p : projects.value()) seen.push_back(p.id);
  EXPECT_EQ(seen, (std::vector<std::string>{"live", "plain"}));
}

// Sends two refusals through the same call. The first names the policy only inside its violation
// details, not in its message, and must still produce the policy advice; the second does not name
// it and must keep the general wording with Google's own status and message.
TEST(GceFlow, KeyRefusedByPolicySaysWhatToDo) {
  FakeSeams f;
  f.http.Expect(
      nullptr,
      Reply(400, R"({"error":{"code":400,"status":"FAILED_PRECONDITION",
        "message":"Key creation is not allowed on this service account.",
        "details":[{"violations":[{"type":"constraints/iam.disableServiceAccountKeyCreation"}]}]}})"));
  f.http.Expect(
      nullptr,
      Reply(
          403,
          R"({"error":{"code":403,"status":"PERMISSION_DENIED","message":"no"}})"));
  GoogleCloud cloud(f.seams(), TestSettings());
  auto refused = cloud.CreateKey(ServiceAccountName("p-1"), "p-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(
      ErrorText(refused.error())
          .find("organization policy iam.disableServiceAccountKeyCreation"),
      std::string::npos);
  auto denied = cloud.CreateKey(ServiceAccountName("p-1"), "p-1");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(ErrorText(denied.error()),
            "Google IAM refused to create a key for service account "
            "quorin@p-1.iam.gserviceaccount.com (HTTP 403): "
            "PERMISSION_DENIED: no");
}

// Follows the token from one client to another: the exchange goes out without an Authorization
// header, and the project request after it carries the token just received.
TEST(GceFlow, CodeExchangeSendsVerifierAndKeepsTheToken) {
  FakeSeams f;
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.url, "http://g/token");
        EXPECT_EQ(r.headers.at("Content-Type"),
                  "application/x-www-form-urlencoded");
        // Decoding the form first lets the test compare plain values; the code "4/c" contains a
        // slash to show that it survives the escaping.
        auto form = ParseQuery(r.body);
        EXPECT_EQ(form.at("code_verifier"), "ver");
        EXPECT_EQ(form.at("code"), "4/c");
        EXPECT_EQ(form.at("grant_type"), "authorization_code");
        EXPECT_EQ(r.headers.count("Authorization"), 0u);
      },
      Reply(200, R"({"access_token":"tok"})"));
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.headers.at("Authorization"), "Bearer tok");
      },
      Reply(200, R"({"projects":[]})"));
  GoogleCloud cloud(f.seams(), TestSettings());
  auto token = cloud.ExchangeCode("4/c", "ver", "http://127.0.0.1:1");
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(cloud.ListProjects().ok());
}

// The check for the client id and secret precedes the listener and the browser, so the run must
// exit with status 1, name the variable to set and open no page.
TEST(GceFlow, WithoutOAuthClientNothingIsCalled) {
  FakeSeams f;
  int status = f.RunToExit([&] { RunGceFlow(f.seams()); });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(f.Printed("VELMORA_GCE_OAUTH_CLIENT_ID")) << f.Out();
  EXPECT_TRUE(f.browser.opened.empty());
}

}  // namespace
}  // namespace quorin::credential

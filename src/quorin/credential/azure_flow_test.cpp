/*
 * Exercises the Azure flow against fake HTTP replies and a sleeper that records waits instead of
 * sleeping, so polling and retry schedules are checked without delay. A test queues replies with
 * Expect in the order in which the requests will be sent, adding a callback where the request
 * itself matters. It then calls AzureCloud or one of the free functions and compares the result,
 * the exact error text and the recorded waits. The fixed settings below reappear in the expected
 * URLs and messages, so changing one means changing those too.
 */
#include "quorin/credential/azure_flow.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_seams.h"

namespace quorin::credential {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeSeams;

HttpResponse Reply(long status, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

AzureSettings TestSettings() {
  AzureSettings s;
  s.tenant = "organizations";
  s.client_id = "cid";
  s.login_url = "http://login";
  s.management_url = "http://arm";
  s.management_scope = "arm/.default";
  s.graph_url = "http://graph";
  s.graph_scope = "graph/.default";
  s.role_retry_limit = seconds(900);
  return s;
}

struct Waits {
  std::vector<milliseconds> waits;
  // The returned function keeps a pointer to this object, so the Waits must outlive whatever holds
  // the sleeper and must not be moved meanwhile. The tests declare it before the AzureCloud for
  // that reason, since locals are destroyed in reverse order.
  Sleeper sleeper() {
    return [this](milliseconds d) { waits.push_back(d); };
  }
  milliseconds total() const {
    milliseconds sum{0};
    for (auto w : waits) sum += w;
    return sum;
  }
};

TEST(AzureFlow, BackoffGrowsWithJitterAndStaysWithinItsLimit) {
  Waits w;
  int attempts = 0;
  Error err = RetryWithBackoff(w.sleeper(), milliseconds(15 * 60 * 1000), [&] {
    ++attempts;
    return AttemptResult{MakeError("PrincipalNotFound"), true};
  });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrorText(err), "PrincipalNotFound");
  // No wait follows the last attempt: the next one would have passed the limit, so the error is
  // returned at once and attempts exceed waits by one.
  EXPECT_EQ(attempts, static_cast<int>(w.waits.size()) + 1);
  EXPECT_LE(w.total(), milliseconds(15 * 60 * 1000));
  // Holds whatever jitter is drawn: the first eleven nominal waits add up to about 85.5 s, at most
  // 128 s when each is half as long again, far below the limit of 900 s.
  ASSERT_GT(w.waits.size(), 10u);
  double nominal = 500;
  for (milliseconds wait : w.waits) {
    // The nominal wait runs 500, 750, 1125 ms and so on up to 60000, so the first wait may lie
    // between 250 and 750 ms. The extra millisecond on either side allows for rounding to whole
    // milliseconds. The nominal value grows from itself, not from the jittered wait.
    EXPECT_GE(wait.count(), static_cast<long long>(nominal * 0.5) - 1);
    EXPECT_LE(wait.count(), static_cast<long long>(nominal * 1.5) + 1);
    nominal = std::min(nominal * 1.5, 60000.0);
  }
}

TEST(AzureFlow, BackoffStopsAtSuccessOrAFinalError) {
  Waits w;
  int attempts = 0;
  EXPECT_EQ(RetryWithBackoff(w.sleeper(), seconds(60),
                             [&] {
                               // Attempts one and two ask for a retry; the third returns a default
                               // AttemptResult, whose null error and false retry flag mean
                               // success.
                               return ++attempts < 3
                                          ? AttemptResult{MakeError("x"), true}
                                          : AttemptResult{};
                             }),
            nullptr);
  EXPECT_EQ(attempts, 3);
  attempts = 0;
  EXPECT_NE(RetryWithBackoff(w.sleeper(), seconds(60),
                             [&] {
                               // An error without the retry flag is final, so it must come back
                               // after a single attempt although plenty of the 60 s is left.
                               ++attempts;
                               return AttemptResult{MakeError("no"), false};
                             }),
            nullptr);
  EXPECT_EQ(attempts, 1);
}

TEST(AzureFlow, DevicePollingFollowsTheGrant) {
  FakeSeams f;
  Waits w;
  // Shared by the three expected requests, so each poll has to repeat the same URL, grant type and
  // device code.
  auto poll = [](const HttpRequest& r) {
    EXPECT_EQ(r.url, "http://login/organizations/oauth2/v2.0/token");
    auto form = ParseQuery(r.body);
    EXPECT_EQ(form.at("grant_type"),
              "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(form.at("device_code"), "dc");
  };
  f.http.Expect(poll, Reply(400, R"({"error":"authorization_pending"})"));
  f.http.Expect(poll, Reply(400, R"({"error":"slow_down"})"));
  f.http.Expect(poll,
                Reply(200, R"({"access_token":"a","refresh_token":"r"})"));
  AzureCloud cloud(f.seams(), TestSettings(), w.sleeper());
  DeviceCode code{"dc", "msg", seconds(900), seconds(2)};
  auto tokens = cloud.PollDeviceToken(code);
  ASSERT_TRUE(tokens.ok()) << ErrorText(tokens.error());
  EXPECT_EQ(tokens->access_token, "a");
  EXPECT_EQ(tokens->refresh_token, "r");
  // A wait comes before every poll, the first included. The pending reply leaves the interval at 2
  // s; slow_down adds 5 s to it, which gives 7 s before the third poll.
  EXPECT_EQ(w.waits,
            (std::vector<milliseconds>{seconds(2), seconds(2), seconds(7)}));
}

TEST(AzureFlow, DevicePollingEndsWhenTheCodeExpires) {
  struct Case {
    const char* reply;
    int polls;
    const char* error;
  };
  // A pending sign-in with a 15 s code and a 5 s interval is polled after 5, 10 and 15 s, then
  // given up. The other three replies are final and end the polling after one request, each with
  // its own message; an error code without special wording is passed on with its description.
  for (const Case& c :
       {Case{R"({"error":"authorization_pending"})", 3,
             "the device code expired before the sign-in ended"},
        Case{R"({"error":"expired_token"})", 1,
             "the device code expired before the sign-in ended"},
        Case{R"({"error":"authorization_declined"})", 1,
             "the sign-in was declined"},
        Case{R"({"error":"invalid_client","error_description":"AADSTS7000"})",
             1,
             "Microsoft identity platform refused the device code sign-in "
             "(HTTP 400): invalid_client: AADSTS7000"}}) {
    FakeSeams f;
    Waits w;
    for (int i = 0; i < c.polls; ++i)
      f.http.Expect(nullptr, Reply(400, c.reply));
    AzureCloud cloud(f.seams(), TestSettings(), w.sleeper());
    auto tokens = cloud.PollDeviceToken({"dc", "m", seconds(15), seconds(5)});
    ASSERT_FALSE(tokens.ok());
    EXPECT_EQ(ErrorText(tokens.error()), c.error);
    EXPECT_LE(w.total(), seconds(15));
  }
}

TEST(AzureFlow, ListsFollowNextLinkOnlyWithinResourceManager) {
  FakeSeams f;
  f.http.Expect(
      [](const HttpRequest& r) {
        // The first page is requested with the bearer token, and so are the pages behind nextLink,
        // which is why the link's host matters.
        EXPECT_EQ(r.url, "http://arm/tenants?api-version=2022-12-01");
        EXPECT_EQ(r.headers.at("Authorization"), "Bearer t");
      },
      Reply(200, R"({"value":[{"tenantId":"a"}],
        "nextLink":"http://arm/tenants?api-version=2022-12-01&$skiptoken=1"})"));
  f.http.Expect(nullptr, Reply(200, R"({"value":[{"tenantId":"b"}]})"));
  f.http.Expect(nullptr,
                Reply(200, R"({"value":[],"nextLink":"http://elsewhere/x"})"));
  AzureCloud cloud(f.seams(), TestSettings(), [](milliseconds) {});
  auto tenants = cloud.ListTenants("t");
  ASSERT_TRUE(tenants.ok());
  EXPECT_EQ(tenants.value(), (std::vector<std::string>{"a", "b"}));
  // Takes the third reply, whose link points to another host. The call must fail as a whole
  // instead of returning the items gathered so far.
  auto escaped = cloud.ListSubscriptions("t");
  ASSERT_FALSE(escaped.ok());
  EXPECT_NE(ErrorText(escaped.error()).find("outside http://arm"),
            std::string::npos);
}

TEST(AzureFlow, PasswordIsTheServiceGeneratedSecretForAYear) {
  FakeSeams f;
  // Fixing the clock lets both ends of the validity be compared exactly. The 8760 hours are 365
  // days, and no leap day falls in between, so the end has the same day and hour one year later.
  f.clock.now = std::chrono::system_clock::from_time_t(1765785600);
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.url, "http://graph/v1.0/applications/obj/addPassword");
        EXPECT_EQ(nlohmann::json::parse(r.body),
                  nlohmann::json::parse(R"({"passwordCredential":{
                    "displayName":"quorin",
                    "startDateTime":"2025-12-15T08:00:00Z",
                    "endDateTime":"2026-12-15T08:00:00Z"}})"));
      },
      Reply(200, R"({"secretText":"s3cr3t~generated"})"));
  AzureCloud cloud(f.seams(), TestSettings(), [](milliseconds) {});
  auto secret = cloud.AddPassword("g", "obj");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret.value(), "s3cr3t~generated");
}

TEST(AzureFlow, RoleAssignmentRetriesOnlyAMissingPrincipal) {
  FakeSeams f;
  std::vector<std::string> names;
  auto put = [&](const HttpRequest& r) {
    EXPECT_EQ(r.method, "PUT");
    // Keeps the whole URL, whose last part is the name of the assignment.
    names.push_back(r.url);
    EXPECT_EQ(nlohmann::json::parse(r.body)["properties"]["principalType"],
              "ServicePrincipal");
  };
  f.http.Expect(put, Reply(400, R"({"error":{"code":"PrincipalNotFound"}})"));
  f.http.Expect(put, Reply(201, "{}"));
  f.http.Expect(put, Reply(403, R"({"error":{"code":"AuthorizationFailed",
                                    "message":"no right"}})"));
  Waits w;
  AzureCloud cloud(f.seams(), TestSettings(), w.sleeper());
  EXPECT_EQ(cloud.AssignRole("m", "sub", "role", "sp"), nullptr);
  ASSERT_EQ(names.size(), 2u);
  // The retry must go to a different URL, so the assignment name has to be generated inside the
  // attempt, not once before the loop.
  EXPECT_NE(names[0], names[1]);
  Error refused = cloud.AssignRole("m", "sub", "role", "sp");
  EXPECT_EQ(ErrorText(refused),
            "Azure Resource Manager refused the Contributor role assignment "
            "(HTTP 403): AuthorizationFailed: no right");
  // The single wait belongs to the first call, between PrincipalNotFound and the success; the 403
  // of the second call is returned without waiting.
  EXPECT_EQ(w.waits.size(), 1u);
}

bool IsUuidV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash at one of the four positions and a stray dash elsewhere.
    if (dash != (id[i] == '-')) return false;
    if (!dash &&
        std::string("0123456789abcdef").find(id[i]) == std::string::npos) {
      return false;
    }
  }
  // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits must be
  // 10, which leaves 8, 9, a and b. The length check above keeps both indexes in range.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(AzureFlow, UuidsAreVersion4) {
  // Checks the helper itself: this id is well formed except for its version digit, 1.
  EXPECT_FALSE(IsUuidV4("00000000-0000-1000-8000-000000000000"));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuidV4();
    EXPECT_TRUE(IsUuidV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AzureFlow, MissingConsentNamesTheAdminConsentAddress) {
  const AzureSettings azure = TestSettings();
  const char* consent_errors[] = {
      "Microsoft identity platform refused a token for graph/.default in "
      "tenant t-1 (HTTP 400): invalid_grant: AADSTS65001: The user or "
      "administrator has not consented to use the application",
      "Microsoft Graph refused to create application c (HTTP 403): "
      "AADSTS90094: The grant requires admin permission."};
  // The advice depends on the AADSTS code in the text, not on which service refused, so both
  // errors give the same sentence.
  for (const char* error : consent_errors) {
    EXPECT_EQ(AdminConsentAdvice(azure, "t-1", "mycred", error),
              "Azure tenant t-1 has not granted the application cid the "
              "Microsoft Graph permission it needs to create the cluster's "
              "application (graph/.default); in most tenants only an "
              "administrator can grant it. Ask an administrator of the tenant "
              "to open http://login/t-1/adminconsent?client_id=cid, sign in "
              "and accept the permissions; then run `quorin credential create "
              "-p azure mycred` again.")
        << error;
  }
  // A Graph refusal for lack of privileges carries neither consent code, and another AADSTS code
  // does not count either; consent would not be the remedy.
  for (const char* other :
       {"",
        "Microsoft Graph refused to create application c (HTTP 403): "
        "Authorization_RequestDenied: Insufficient privileges",
        "AADSTS70020: expired"}) {
    EXPECT_EQ(AdminConsentAdvice(azure, "t-1", "mycred", other), "") << other;
  }
}

TEST(AzureFlow, WithoutClientNothingIsCalled) {
  FakeSeams f;
  // RunAzureFlow ends the process on failure, so it runs inside RunToExit, which hands back the
  // exit status. No reply is queued, because the missing client id must be noticed before the
  // first request.
  int status =
      f.RunToExit([&] { RunAzureFlow(f.seams(), "c", [](milliseconds) {}); });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(f.Printed("VELMORA_AZURE_CLIENT_ID")) << f.Out();
}

}  // namespace
}  // namespace quorin::credential

/*
 * Covers team addresses, changes to the login store, and its JSON form. Most cases start from the
 * small Login builder, which fills only the fields that TeamAddr and TeamEndpoint read. The store
 * tests rely on that address as the identity of a login, and the JSON tests check the exact text,
 * a round trip and a set of malformed inputs.
 */
#include "quorin/login/auth.h"

#include <gtest/gtest.h>

namespace quorin::login {
namespace {

Auth Login(const char* env, const char* team, const char* base,
           const char* scheme = "https") {
  Auth auth;
  auth.Env = Environment(env);
  auth.TeamId = team;
  auth.Network.TeamUrls = {scheme, base};
  return auth;
}

TEST(TeamAddressTest, SingleMachineDeploymentsUseTheBaseAlone) {
  EXPECT_EQ(TeamAddr(Login("prod", "acme", "velmora.example")),
            "acme.velmora.example");
  EXPECT_EQ(TeamAddr(Login("dev", "acme", "dev.example")), "acme.dev.example");
  EXPECT_EQ(TeamAddr(Login("onebox", "acme", "127.0.0.1:8080")),
            "127.0.0.1:8080");
  EXPECT_EQ(TeamAddr(Login("boxdev", "acme", "box.test")), "box.test");
}

TEST(TeamAddressTest, TeamURLJoinsPartsAndDropsTrailingSlashes) {
  Auth auth = Login("prod", "acme", "velmora.example");
  EXPECT_EQ(TeamEndpoint(auth), "https://acme.velmora.example");
  EXPECT_EQ(TeamURL(auth, {}), "https://acme.velmora.example");
  EXPECT_EQ(TeamURL(auth, {"api", "user.whoami"}),
            "https://acme.velmora.example/api/user.whoami");
  // An empty part adds just a "/", which is then removed, leaving the bare endpoint.
  EXPECT_EQ(TeamURL(auth, {""}), "https://acme.velmora.example");
  EXPECT_EQ(TeamURL(auth, {"a/", "b//"}), "https://acme.velmora.example/a//b");
}

TEST(QuorinrcTest, PutReplacesTheSameTeamAndMovesItLast) {
  Quorinrc rc;
  Auth a = Login("prod", "a", "velmora.example");
  Auth b = Login("prod", "b", "velmora.example");
  rc.Put(a);
  rc.Put(b);
  // The copy keeps environment, team id and base, hence the address, so Put treats it as the same
  // login although the token differs.
  Auth a2 = a;
  a2.Token = "new";
  rc.Put(a2);
  ASSERT_EQ(rc.Auths.size(), 2u);
  EXPECT_EQ(rc.Auths[0].TeamId, "b");
  EXPECT_EQ(rc.Auths[1].Token, "new");
  EXPECT_EQ(rc.Context, "a.velmora.example");
  EXPECT_EQ(rc.Current()->Token, "new");

  // Two onebox logins on one base address are one login.
  rc.Put(Login("onebox", "x", "127.0.0.1:1"));
  rc.Put(Login("onebox", "y", "127.0.0.1:1"));
  // The three are "b", the newer "a" and the onebox login of "y", which replaced that of "x".
  EXPECT_EQ(rc.Auths.size(), 3u);
  EXPECT_EQ(rc.Current()->TeamId, "y");
}

TEST(QuorinrcTest, RemoveCurrentNeedsAMatchingContext) {
  Quorinrc rc;
  rc.Put(Login("prod", "a", "velmora.example"));
  // Setting Context by hand produces a store whose current login does not exist, a state Put
  // itself does not leave behind.
  rc.Context = "nobody.velmora.example";
  rc.RemoveCurrent();
  EXPECT_EQ(rc.Auths.size(), 1u);
  EXPECT_EQ(rc.Current(), nullptr);
  rc.Context = "a.velmora.example";
  rc.RemoveCurrent();
  EXPECT_TRUE(rc.Auths.empty());
  EXPECT_EQ(rc.Context, "");
}

TEST(QuorinrcTest, EncodingKeepsOrderLeavesOutEmptiesButNotTheObjects) {
  Quorinrc rc;
  Auth auth = Login("qa", "acme", "qa.example");
  auth.ApiServer = "https://api.qa.example:3443";
  auth.Token = "t0k";
  auth.Settings.TimeZone = "Asia/Dhaka";
  rc.Put(auth);
  // The comparison covers the whole text, so key order, indent and the lack of a final newline all
  // count. The user name, email, phid and the false analytics flag have to be absent, while the
  // empty URL objects have to be there.
  EXPECT_EQ(EncodeQuorinrc(rc), R"({
  "context": "acme.qa.example",
  "auths": [
    {
      "apiserver": "https://api.qa.example:3443",
      "env": "qa",
      "team_id": "acme",
      "token": "t0k",
      "settings": {
        "time_zone": "Asia/Dhaka"
      },
      "network": {
        "cluster_urls": {},
        "public_urls": {},
        "team_urls": {
          "scheme": "https",
          "base_addr": "qa.example"
        }
      }
    }
  ]
})");
}

TEST(QuorinrcTest, DecodeRoundTripsAndFallsBackForUnknownEnvironments) {
  Quorinrc rc;
  Auth auth = Login("onebox", "acme", "127.0.0.1:9");
  auth.Settings.CollectAnalytics = true;
  auth.Phid = "PHID-USER-1";
  rc.Put(auth);
  auto back = DecodeQuorinrc(EncodeQuorinrc(rc), false);
  ASSERT_TRUE(back.ok());
  // Auth has no equality operator, so the two stores are compared through their encoded text.
  EXPECT_EQ(EncodeQuorinrc(back.value()), EncodeQuorinrc(rc));

  // The unknown "staging" becomes "dev" because in_cluster is false. This input also shows that
  // context, settings and network may be missing.
  auto staging = DecodeQuorinrc(R"({"auths":[{"env":"staging"}]})", false);
  ASSERT_TRUE(staging.ok());
  EXPECT_EQ(staging->Auths[0].Env.String(), "dev");
}

TEST(QuorinrcTest, MalformedStoresAreErrorsNotCrashes) {
  // The inputs fail at different depths: the parser, the top-level type, the type of "auths", and
  // then single members of a login. A null "env" is among them, although a null string member such
  // as "token" would read as empty.
  for (const char* text :
       {"", "not json", "[]", R"({"auths":{}})", R"({"auths":[{"env":7}]})",
        R"({"auths":[{"env":null}]})", R"({"auths":[{"token":1}]})",
        R"({"auths":[{"settings":[]}]})", R"({"auths":[3]})"}) {
    EXPECT_FALSE(DecodeQuorinrc(text, false).ok()) << text;
  }
}

}  // namespace
}  // namespace quorin::login

/*
 * Pins down the deployment names: what each predicate answers, how text becomes a deployment, and
 * which ones have an API server. Host variables and files come from in-memory fakes, so the
 * results do not depend on the machine running the tests.
 */
#include "quorin/login/environment.h"

#include <gtest/gtest.h>

#include "support/fake_seams.h"

namespace quorin::login {
namespace {

struct PredicateCase {
  const char* env;
  bool is_public, is_hosted, debug, dev_mode;
};

TEST(EnvironmentTest, PredicatesAnswerExactlyForTheirValues) {
  // The last two rows hold a name that is not known and a known one in the wrong case; an
  // Environment built directly keeps both as they are, and no predicate accepts them.
  const PredicateCase cases[] = {
      {"prod", true, true, false, false},
      {"qa", false, true, true, false},
      {"dev", false, true, true, true},
      {"onebox", true, false, false, false},
      {"boxdev", false, false, true, true},
      {"staging", false, false, false, false},
      {"Prod", false, false, false, false},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    EXPECT_EQ(env.IsPublic(), c.is_public) << c.env;
    EXPECT_EQ(env.IsHosted(), c.is_hosted) << c.env;
    EXPECT_EQ(env.DebugEnabled(), c.debug) << c.env;
    EXPECT_EQ(env.DevMode(), c.dev_mode) << c.env;
  }
}

TEST(EnvironmentTest, FromStringKeepsKnownValuesAndDefaultsTheRest) {
  for (const char* known : {"prod", "qa", "dev", "onebox", "boxdev"}) {
    EXPECT_EQ(FromString(known, false).String(), known);
    EXPECT_EQ(FromString(known, true).String(), known);
  }
  // " qa" and "QA" count as unknown because FromString neither trims nor lower-cases; that is done
  // in FromHost.
  for (const char* unknown : {"", "Prod", "QA", "staging", " qa"}) {
    EXPECT_EQ(FromString(unknown, false).String(), "dev") << unknown;
    EXPECT_EQ(FromString(unknown, true).String(), "prod") << unknown;
  }
}

TEST(EnvironmentTest, FromHostTrimsAndLowersAndKnowsAClusterPod) {
  testing::MapEnviron environ;
  testing::FakeFileProbe files;
  // With no variables and no files, the name is empty and the host is not in a cluster, which
  // leads to "dev".
  EXPECT_EQ(FromHost(environ, files).String(), "dev");

  environ.values["VELMORA_ENV"] = "  QA \n";
  EXPECT_EQ(FromHost(environ, files).String(), "qa");

  environ.values.erase("VELMORA_ENV");
  environ.values["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
  environ.values["KUBERNETES_SERVICE_PORT"] = "443";
  // Both service variables are set here, but without the token file the host does not count as a
  // pod.
  EXPECT_EQ(FromHost(environ, files).String(), "dev") << "no token file";
  files.files.insert(kServiceAccountTokenPath);
  EXPECT_EQ(FromHost(environ, files).String(), "prod");
  // The token file is still there, so the empty port alone turns the answer back to "dev".
  environ.values["KUBERNETES_SERVICE_PORT"] = "";
  EXPECT_EQ(FromHost(environ, files).String(), "dev");
}

TEST(EnvironmentTest, APIServerIsKnownOnlyForHostedPublicDeployments) {
  testing::MapEnviron environ;
  environ.values["VELMORA_PROD_API_HOST"] = "api.example.test";
  EXPECT_EQ(Environment("prod").APIServer(environ).value(),
            "https://api.example.test:3443");
  // Only the prod host was set above, so for "qa" the test asks just for success and leaves the
  // address open.
  EXPECT_TRUE(Environment("qa").APIServer(environ).ok());
  for (const char* env : {"dev", "onebox", "boxdev"}) {
    auto server = Environment(env).APIServer(environ);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error()->Text(),
              std::string("apiserver unknown for env ") + env);
  }
}

}  // namespace
}  // namespace quorin::login

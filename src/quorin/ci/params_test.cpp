/*
 * Checks that the installation parameters survive the trip through YAML under their saved key
 * names, that empty values are left out, and that paths and addresses are derived as expected. The
 * tests start from one filled-in record or from a default one, and a map stands in for the process
 * environment. The last test changes its record and environment as it goes, so the order of its
 * blocks matters.
 */
#include "quorin/ci/params.h"

#include <gtest/gtest.h>

#include "quorin/ci/keys.h"
#include "quorin/util/yaml.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

// Some fields stay empty on purpose for the tests to look at, among them JenkinsMasterPublicKey,
// the certificate's e-mail and several URL bases. The key pair is generated on each call, so
// expectations must compare with the record and not with fixed key text.
InitParams Full() {
  InitParams p;
  p.Env = "qa";
  p.JenkinsURL = "https://203.0.113.7";
  p.JenkinsVersion = "2.46.2-vl";
  p.SaltbaseVersion = "0.4.0";
  p.Name = "master";
  p.Role = kRoleMaster;
  p.Certificate = {1, "jenkins.velmora.local", ""};
  p.AgentUsername = "ci-master";
  p.AgentPassword = "Bearer.api-x";
  p.KeyStorePassword = "changeit";
  p.Namespace = "acme";
  p.JenkinsUserPHID = "PHID-USER-1";
  p.JenkinsUsername = "ci-master";
  p.JenkinsEmail = "ci@acme.test";
  p.JenkinsToken = "api-x";
  p.CredentialUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.SaltUser = "root";
  p.SaltUserHomeDir = "/root";
  p.SSHUser = "jenkins";
  p.SSHPort = 22;
  p.JNLPPort = 50050;
  auto keys = GenerateSSHKeyPair();
  p.SSHPublicKey = keys->public_line;
  p.SSHPrivateKey = keys->private_pem;
  p.SSHAuthorizedPublicKey = "ssh-ed25519 AAAA team";
  p.GitHostname = "git.acme.test";
  p.DockerRepos = {{"https://docker.qa.velmora.io", "YTpi", "ci@acme.test"}};
  p.MavenRepo = {"maven.qa.velmora.io", "acme.ci-master", "bearer:api-x"};
  p.Ports = {{"tcp", "8080"}, {"tcp", "3443"}, {"tcp", "50050"}};
  p.Metadata.env = "qa";
  p.Metadata.team_id = "acme";
  p.Metadata.net_config.team_addr = "acme.qa.velmora.team";
  p.Metadata.net_config.public_urls = {"https", "qa.velmora.io"};
  // Without a scheme, this base shows the fallback to VELMORA_ENV in TeamRootURL, and is saved
  // with base_addr alone.
  p.Metadata.net_config.team_urls = {"", "qa.velmora.team"};
  p.Metadata.net_config.URL_shortener_urls = {"https", "s.qa.velmora.io"};
  p.TeamUrl = "https://acme.qa.velmora.team";
  return p;
}

TEST(ParamsTest, YamlRoundTripWithSortedKeysAndTheSavedNames) {
  const InitParams p = Full();
  const std::string yaml = EncodeParams(p);
  Result<InitParams> back = DecodeParams(yaml);
  ASSERT_TRUE(back.ok());
  // InitParams has no equality operator, so the two records are compared through their JSON form.
  EXPECT_EQ(ToJson(back.value()), ToJson(p));
  EXPECT_EQ(back->SSHPrivateKey, p.SSHPrivateKey);

  // Looks at the parsed YAML without FromJson: a key misspelled alike in the writer and the reader
  // would pass the round trip above but fail here.
  const auto j = util::YamlToJson(yaml).value();
  for (const char* key :
       {"credential_uuid", "Certificate", "Metadata", "Ports"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_FALSE(j.contains("CredentialUUID"));
  EXPECT_FALSE(j.contains("JenkinsMasterPublicKey"));
  // JSON objects compare by content, so the order of the pairs in the expected value does not
  // matter.
  EXPECT_EQ(j["Ports"][0],
            (nlohmann::json{{"port_range", "8080"}, {"protocol", "tcp"}}));
  EXPECT_EQ(j["Metadata"]["net_config"]["URL_shortener_urls"]["base_addr"],
            "s.qa.velmora.io");
  EXPECT_EQ(j["Metadata"]["net_config"]["team_urls"],
            (nlohmann::json{{"base_addr", "qa.velmora.team"}}));
  EXPECT_EQ(
      j["Certificate"],
      (nlohmann::json{{"CommonName", "jenkins.velmora.local"}, {"Source", 1}}));
  // Block style, keys sorted.
  EXPECT_LT(yaml.find("AgentPassword:"), yaml.find("Certificate:"));
  // The sort goes by byte value, which puts upper-case keys before lower-case ones.
  EXPECT_LT(yaml.find("TeamUrl:"), yaml.find("credential_uuid:"));
}

TEST(ParamsTest, OnlyEnvIsKeptWhenEmpty) {
  EXPECT_EQ(ToJson(InitParams{}), (nlohmann::json{{"Env", ""}}));
  // Source stays 0, which is left out as a number elsewhere but has to be written once the
  // certificate has a name.
  InitParams letsencrypt;
  letsencrypt.Certificate.CommonName = "ci.example.com";
  EXPECT_EQ(ToJson(letsencrypt)["Certificate"],
            (nlohmann::json{{"CommonName", "ci.example.com"}, {"Source", 0}}));
}

TEST(ParamsTest, DerivedPathsAndAddresses) {
  // Starts empty, so the first expectations see the settings' built-in defaults.
  testing::MapEnviron env;
  InitParams p = Full();
  EXPECT_EQ(CACertFile(env),
            "/srv/jenkins/certificates/velmora-ci-ca.local.crt");
  EXPECT_EQ(CAKeyFile(env),
            "/srv/jenkins/certificates/velmora-ci-ca.local.key");
  EXPECT_EQ(CertFile(p), "/srv/jenkins/certificates/jenkins.velmora.local.crt");
  EXPECT_EQ(KeyFile(p), "/srv/jenkins/certificates/jenkins.velmora.local.key");
  EXPECT_EQ(SSHUserHomeDir(p), "/var/lib/jenkins");
  EXPECT_EQ(TrustStoreFile(p), "/var/lib/jenkins/.keystore/cacerts");
  EXPECT_EQ(JavaKeyStoreFile(p), "/var/lib/jenkins/.keystore/keystore.jks");
  EXPECT_EQ(P12KeyStoreFile(p), "/var/lib/jenkins/keystore.p12");

  const struct {
    const char* env;
    const char* accounts;
  } le[] = {
      {"qa", "/srv/jenkins/accounts/acme-staging-v02.api.letsencrypt.org"},
      {"dev", "/srv/jenkins/accounts/acme-staging-v02.api.letsencrypt.org"},
      {"boxdev", "/srv/jenkins/accounts/acme-staging-v02.api.letsencrypt.org"},
      {"prod", "/srv/jenkins/accounts/acme-v02.api.letsencrypt.org"},
      {"onebox", "/srv/jenkins/accounts/acme-v02.api.letsencrypt.org"},
  };
  for (const auto& c : le) {
    p.Env = c.env;
    EXPECT_EQ(LEAccountsDir(env, p), c.accounts) << c.env;
  }
  // The variable replaces the production URL, so Env must be "prod" for it to take effect. The
  // port's colon turns into an underscore in the folder name.
  env.values["VELMORA_LETSENCRYPT_URL"] = "https://127.0.0.1:14000/dir";
  p.Env = "prod";
  EXPECT_EQ(LEAccountKeysPath(env, p, "a@b.c"),
            "/srv/jenkins/accounts/127.0.0.1_14000/a@b.c/keys");

  const struct {
    const char* env;       // of the parameters
    const char* host_env;  // VELMORA_ENV
    const char* team_root;
    const char* docker;
    const char* api;
  } addresses[] = {
      {"qa", "", "https://acme.qa.velmora.team", "https://docker.qa.velmora.io",
       "https://api.qa.velmora.io:3443"},
      {"onebox", " DEV ", "http://qa.velmora.team",
       "https://docker.qa.velmora.io", "https://api.qa.velmora.io:3443"},
  };
  // In the second row the record's "onebox" drops the namespace from the team address, while the
  // host's " DEV " picks http for it. The Docker and API addresses stay on https because
  // public_urls names its scheme.
  for (const auto& c : addresses) {
    p.Env = c.env;
    env.values["VELMORA_ENV"] = c.host_env;
    EXPECT_EQ(TeamRootURL(env, p, "acme"), c.team_root) << c.env;
    EXPECT_EQ(DockerURL(env, p), c.docker);
    EXPECT_EQ(PublicAPIGrpcEndpoint(env, p), c.api);
  }
  // With the scheme gone, VELMORA_ENV now decides for the public addresses too, and the port 8080
  // has to give way to 3443.
  p.Metadata.net_config.public_urls = {"", "127.0.0.1:8080"};
  env.values["VELMORA_ENV"] = "boxdev";
  EXPECT_EQ(PublicAPIGrpcEndpoint(env, p), "http://api.127.0.0.1:3443");
  EXPECT_EQ(CertSourceName(0), "LetsEncrypt");
  EXPECT_EQ(CertSourceName(1), "SelfSigned");
  EXPECT_EQ(CertSourceName(7), "CertSource(7)");
}

}  // namespace
}  // namespace quorin::ci

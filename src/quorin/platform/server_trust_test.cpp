#include "quorin/platform/server_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "onebox/tls.h"
#include "support/fake_seams.h"
#include "support/hashed_roots.h"

namespace quorin::platform {
namespace {

// Two unrelated private CAs, each with a server certificate for 127.0.0.1
// and localhost, and folders and bundles that trust one, the other or none.
class ServerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto ours = onebox::LoadOrCreateTls(ours_dir_.path(), &error);
    ASSERT_TRUE(ours) << error;
    auto theirs = onebox::LoadOrCreateTls(theirs_dir_.path(), &error);
    ASSERT_TRUE(theirs) << error;
    ours_ = *ours;
    theirs_ = *theirs;
    ASSERT_NE(ours_.ca_cert_pem, theirs_.ca_cert_pem);
    trusting_ours_ = roots_.path() + "/ours";
    trusting_theirs_ = roots_.path() + "/theirs";
    ASSERT_EQ(mkdir(trusting_ours_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(trusting_theirs_.c_str(), 0700), 0);
    ASSERT_TRUE(testing::AddHashedRoot(trusting_ours_, ours_.ca_cert_pem));
    ASSERT_TRUE(testing::AddHashedRoot(trusting_theirs_, theirs_.ca_cert_pem));
  }

  testing::TempDir ours_dir_, theirs_dir_, roots_;
  onebox::TlsMaterial ours_, theirs_;
  std::string trusting_ours_, trusting_theirs_;
};

TEST_F(ServerTrustTest, ChainMustReachATrustedRootAndNameTheHost) {
  const std::string empty_dir = roots_.path();  // only the two folders
  const std::string missing = roots_.path() + "/missing.pem";
  struct Case {
    const char* what;
    std::string chain;
    std::string host;
    TrustRoots roots;
    bool trusted;
  };
  const Case cases[] = {
      {"root found in the folder, by address",
       ours_.server_cert_pem,
       "127.0.0.1",
       {trusting_ours_, missing},
       true},
      {"root found in the folder, by name",
       ours_.server_cert_pem,
       "localhost",
       {trusting_ours_, ""},
       true},
      {"root in the bundle only",
       ours_.server_cert_pem,
       "127.0.0.1",
       {empty_dir, ours_.ca_cert_path},
       true},
      {"folder trusts another CA, bundle this one",
       ours_.server_cert_pem,
       "127.0.0.1",
       {trusting_theirs_, ours_.ca_cert_path},
       true},
      {"only another CA trusted",
       ours_.server_cert_pem,
       "127.0.0.1",
       {trusting_theirs_, theirs_.ca_cert_path},
       false},
      {"nothing trusted",
       ours_.server_cert_pem,
       "127.0.0.1",
       {empty_dir, missing},
       false},
      {"certificate for other names",
       ours_.server_cert_pem,
       "example.com",
       {trusting_ours_, ours_.ca_cert_path},
       false},
      {"certificate for another address",
       ours_.server_cert_pem,
       "127.0.0.2",
       {trusting_ours_, ours_.ca_cert_path},
       false},
      {"no certificate sent",
       "",
       "127.0.0.1",
       {trusting_ours_, ours_.ca_cert_path},
       false},
      {"garbage sent",
       "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "127.0.0.1",
       {trusting_ours_, ours_.ca_cert_path},
       false},
  };
  for (const auto& c : cases) {
    Error err = VerifyServerChain(c.chain, c.host, c.roots);
    EXPECT_EQ(err == nullptr, c.trusted) << c.what << ": " << ErrorText(err);
    if (err) {
      EXPECT_NE(ErrorText(err).find(c.host), std::string::npos) << c.what;
    }
  }
}

TEST_F(ServerTrustTest, CertFileSettingNamesTheOnlyRoots) {
  testing::MapEnviron environ;
  environ.values["SSL_CERT_DIR"] = trusting_ours_;
  EXPECT_EQ(VerifyServerChain(ours_.server_cert_pem, "127.0.0.1",
                              TrustRootsFrom(environ)),
            nullptr);

  environ.values["SSL_CERT_FILE"] = theirs_.ca_cert_path;
  EXPECT_NE(VerifyServerChain(ours_.server_cert_pem, "127.0.0.1",
                              TrustRootsFrom(environ)),
            nullptr);
  EXPECT_EQ(VerifyServerChain(theirs_.server_cert_pem, "127.0.0.1",
                              TrustRootsFrom(environ)),
            nullptr);
}

}  // namespace
}  // namespace quorin::platform

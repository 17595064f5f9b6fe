// The master's certificates on the private-CA side, the key stores built
// with the host's openssl and keytool, renewal, and the account store's
// refusals. The ACME side runs against pebble in acme_pebble_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorin/ci/acme_account.h"
#include "quorin/ci/installer.h"
#include "quorin/ci/keys.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

namespace fs = std::filesystem;

// Runs a real program for the checks, apart from the recorded HostTools. The variables are set in
// the test process for the child to inherit and removed afterwards, so a password does not stay
// around for later commands; a variable that already had the same name would be lost.
ProcessResult Tool(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {}) {
  for (const auto& [name, value] : env)
    ::setenv(name.c_str(), value.c_str(), 1);
  sys::SpawnProcessRunner runner;
  ProcessResult r = runner.Run({argv, "", ""});
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  return r;
}

// A file that cannot be read gives the empty string, so comparisons with real content fail.
std::string Read(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? text.value() : "";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a regular file with mode 0600 compares equal to 0600.
  return st.st_mode & 0777;
}

// openssl and keytool run for real; everything else is recorded only.
class HostTools final : public HostExec {
 public:
  HostResult Execute(const HostCommand& command) override {
    // Recorded before the program is chosen, so commands that are not run, such as systemctl, can
    // still be checked. They get a default result and never touch the host.
    ran.push_back(command);
    const std::string& program = command.argv.front();
    if (program == "openssl" || program == "keytool") {
      return real_->Execute(command);
    }
    return {};
  }
  // Counts whole arguments, with case. "pkcs12" matches openssl's subcommand, but neither
  // keytool's "PKCS12" nor a path ending in keystore.p12.
  size_t Count(const std::string& word) const {
    size_t n = 0;
    for (const HostCommand& c : ran) {
      const auto& argv = c.argv;
      n += static_cast<size_t>(std::count(argv.begin(), argv.end(), word));
    }
    return n;
  }
  std::vector<HostCommand> ran;

 private:
  std::unique_ptr<HostExec> real_ = NewSystemHostExec();
};

IPv4 Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Sets up a temporary root with a Jenkins home, a work folder and a private CA, so the installer
// writes real files without touching the host's own. Tests that change params_ do so before they
// use it.
class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.root = root_.path();
    // One public and one private address, the private one listed first.
    host_.interfaces = [] {
      // The certificate is expected to name the public address first, so listing the private one
      // first shows that the order comes from sorting the addresses by kind and not from the
      // interface.
      Interface eth{"eth0", true, false, {Ip(10, 0, 0, 7), Ip(203, 0, 113, 5)}};
      return std::vector<Interface>{eth};
    };
    host_.exec = &exec_;
    host_.log = &log_;
    // Answers with the test's own user and group for every name, so files can be handed to the
    // Jenkins user without root rights or such an account on the host.
    host_.user_ids = [](const std::string&) {
      return std::optional<std::pair<uid_t, gid_t>>({::geteuid(), ::getegid()});
    };
    ASSERT_EQ(util::MakeDirs(root_.path() + "/var/lib/jenkins", 0755), nullptr);
    script_ =
        std::make_unique<DebianGeneric>(f_.seams(), exec_, log_, root_.path());
    ASSERT_EQ(util::MakeDirs(root_.path() + "/work", 0700), nullptr);
    // The key stores are built in this folder before they are placed in the Jenkins home.
    script_->Init(root_.path() + "/work");
    params_.Env = "prod";
    params_.SSHUser = "jenkins";
    params_.KeyStorePassword = "s3cret-store-pw";
    params_.Certificate = {static_cast<int>(CertSource::kSelfSigned),
                           "jenkins.velmora.local", ""};
    // GenSelfSignedCert only reads the CA, so it has to be in place before a test asks for a
    // certificate.
    ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  }
  Installer NewInstaller() {
    return Installer(f_.seams(), host_, *script_, params_);
  }
  std::string Path(const std::string& path) const {
    return root_.path() + path;
  }

  testing::FakeSeams f_;
  testing::TempDir root_;
  HostTools exec_;
  std::ostringstream log_;
  HostAccess host_;
  // Built from f_, exec_ and log_ and declared after them: members are destroyed in reverse order,
  // so it goes before what it was given.
  std::unique_ptr<DebianGeneric> script_;
  InitParams params_;
};

TEST_F(CertificatesTest, SelfSignedCertificateIsIssuedByThePrivateCA) {
  Installer installer = NewInstaller();
  ASSERT_EQ(installer.GenSelfSignedCert(), nullptr);
  const std::string cert = Path(CertFile(params_));
  const std::string key = Path(KeyFile(params_));
  const std::string ca = Path(CACertFile(*f_.seams().environ));

  // Verified for both purposes, server here and client below, since the certificate must be
  // accepted at either end of a TLS connection.
  ProcessResult verified =
      Tool({"openssl", "verify", "-purpose", "sslserver", "-CAfile", ca, cert});
  EXPECT_TRUE(verified.ok()) << verified.out << verified.err;
  verified =
      Tool({"openssl", "verify", "-purpose", "sslclient", "-CAfile", ca, cert});
  EXPECT_TRUE(verified.ok()) << verified.out << verified.err;
  const std::string text = Tool({"openssl", "x509", "-in", cert, "-noout",
                                 "-subject", "-ext", "subjectAltName,keyUsage"})
                               .out;
  EXPECT_NE(text.find("CN = jenkins.velmora.local"), std::string::npos) << text;
  // 127.0.0.1, then the public, then the private address.
  EXPECT_NE(text.find("IP Address:127.0.0.1, IP Address:203.0.113.5, IP "
                      "Address:10.0.0.7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos)
      << text;
  // The public key inside the certificate must equal the one derived from the private key file,
  // which shows that the two files belong together.
  EXPECT_EQ(Tool({"openssl", "x509", "-in", cert, "-noout", "-pubkey"}).out,
            Tool({"openssl", "pkey", "-in", key, "-pubout"}).out);
  EXPECT_EQ(ModeOf(cert), 0644u);
  EXPECT_EQ(ModeOf(key), 0600u);
  // Ten years, give or take the clock: valid in 9 years, not in 11.
  EXPECT_TRUE(Tool({"openssl", "x509", "-in", cert, "-noout", "-checkend",
                    std::to_string(9L * 365 * 86400)})
                  .ok());
  // -checkend fails when the certificate expires within the given number of seconds: here 11 x 365
  // x 86,400 = 346,896,000, and 283,824,000 for the nine years above.
  EXPECT_FALSE(Tool({"openssl", "x509", "-in", cert, "-noout", "-checkend",
                     std::to_string(11L * 365 * 86400)})
                   .ok());
}

TEST_F(CertificatesTest, MissingCAIsAnErrorAndWritesNothing) {
  // Only the CA certificate goes; its key stays. Reading the certificate is the first step of
  // issuing, so the error comes before either output file is written.
  fs::remove(Path(CACertFile(*f_.seams().environ)));
  Installer installer = NewInstaller();
  EXPECT_NE(installer.GenSelfSignedCert(), nullptr);
  EXPECT_FALSE(fs::exists(Path(CertFile(params_))));
  EXPECT_FALSE(fs::exists(Path(KeyFile(params_))));
}

TEST_F(CertificatesTest, KeyStoresHoldTheKeyAndThePasswordNeverReachesArgv) {
  Installer installer = NewInstaller();
  ASSERT_EQ(installer.GenSelfSignedCert(), nullptr);
  installer.ConfigureMasterKeyStore();
  const std::string p12 = Path(P12KeyStoreFile(params_));
  const std::string jks = Path(JavaKeyStoreFile(params_));
  const std::map<std::string, std::string> pw{{"PW", params_.KeyStorePassword}};

  ProcessResult listed = Tool({"keytool", "-list", "-v", "-keystore", jks,
                               "-storetype", "JKS", "-storepass:env", "PW"},
                              pw);
  ASSERT_TRUE(listed.ok()) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("Entry type: PrivateKeyEntry"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("CN=jenkins.velmora.local"), std::string::npos);
  ProcessResult wrong =
      Tool({"keytool", "-list", "-keystore", jks, "-storepass:env", "PW"},
           {{"PW", "changeit"}});
  EXPECT_FALSE(wrong.ok()) << "the store opens with the default password";
  ProcessResult pkcs12 = Tool(
      {"openssl", "pkcs12", "-in", p12, "-nokeys", "-passin", "env:PW"}, pw);
  EXPECT_TRUE(pkcs12.ok()) << pkcs12.err;
  // The line -----BEGIN CERTIFICATE----- has 27 characters and a newline, so offset 28 starts the
  // base64 text and 64 characters are its first full line. Finding it in the listing shows that
  // the store holds this certificate.
  EXPECT_NE(pkcs12.out.find(Read(Path(CertFile(params_))).substr(28, 64)),
            std::string::npos);
  EXPECT_EQ(ModeOf(p12), 0600u);

  // One openssl and one keytool command. The checks above went through Tool, which bypasses exec_,
  // so they do not count.
  ASSERT_EQ(exec_.ran.size(), 2u);
  for (const HostCommand& c : exec_.ran) {
    for (const std::string& arg : c.argv) {
      EXPECT_EQ(arg.find(params_.KeyStorePassword), std::string::npos) << arg;
    }
    // The password has to reach both programs this way, as the loop above rules out the arguments.
    EXPECT_EQ(c.env.at(kStorePasswordVariable), params_.KeyStorePassword);
  }
  EXPECT_EQ(log_.str().find(params_.KeyStorePassword), std::string::npos);

  // A second build over the first replaces the entry.
  ASSERT_EQ(installer.GenSelfSignedCert(), nullptr);
  // Runs again in the same work folder, so leftovers of the first build would show below as a
  // second entry or as the old certificate.
  installer.ConfigureMasterKeyStore();
  listed = Tool(
      {"keytool", "-list", "-rfc", "-keystore", jks, "-storepass:env", "PW"},
      pw);
  ASSERT_TRUE(listed.ok()) << listed.err;
  EXPECT_NE(listed.out.find("Your keystore contains 1 entry"),
            std::string::npos)
      << listed.out;
  const std::string cert = Read(Path(CertFile(params_)));
  EXPECT_NE(listed.out.find(cert.substr(28, 64)), std::string::npos);
}

TEST_F(CertificatesTest, RenewCertAtElevenAndNineDaysBeforeExpiry) {
  Installer installer = NewInstaller();
  ASSERT_EQ(installer.GenSelfSignedCert(), nullptr);
  const std::string cert = Path(CertFile(params_));
  const std::string first = Read(cert);
  // 87,600 hours are 3,650 days, the certificate's lifetime. Issuing takes no clock from the
  // seams, so the expiry is estimated from the system clock; the seconds it may be off do not
  // matter against the one-day margins below.
  const auto not_after =
      std::chrono::system_clock::now() + std::chrono::hours(87600);

  // Eleven days left is one day outside the ten-day limit, so RenewCert returns before it writes a
  // file or runs a command.
  f_.clock.now = not_after - std::chrono::hours(24 * 11);
  installer.RenewCert();
  EXPECT_EQ(Read(cert), first);
  EXPECT_TRUE(exec_.ran.empty());

  // Nine days left is one day inside the limit, so the certificate, both stores and the restart
  // must follow.
  f_.clock.now = not_after - std::chrono::hours(24 * 9);
  installer.RenewCert();
  EXPECT_NE(Read(cert), first);
  EXPECT_EQ(exec_.Count("pkcs12"), 1u);
  EXPECT_EQ(exec_.Count("-importkeystore"), 1u);
  // openssl, keytool and systemctl, with the restart last: Jenkins must not start again before the
  // new store is in place.
  ASSERT_EQ(exec_.ran.size(), 3u);
  EXPECT_EQ(exec_.ran.back().argv,
            (std::vector<std::string>{"/bin/systemctl", "restart",
                                      "jenkins-server"}));
}

TEST_F(CertificatesTest, RenewCertEndsOnAnUnreadableCertificate) {
  Installer installer = NewInstaller();
  // No certificate was issued in this test, so the folder has to be made by hand before the bad
  // file can be put there.
  ASSERT_EQ(util::MakeDirs(Path(kCertDir), 0755), nullptr);
  std::ofstream(Path(CertFile(params_))) << "not a certificate\n";
  // The file can be read but holds no PEM block, so NotAfter fails and the run ends with status 1.
  // No command may have run, so neither the stores nor the service were touched.
  EXPECT_EQ(f_.RunToExit([&] { installer.RenewCert(); }), 1);
  EXPECT_TRUE(exec_.ran.empty());
}

// The account store's refusals: each ends the run before anything is
// sent, and nothing lands outside the store.
TEST_F(CertificatesTest, AccountStoreRefusals) {
  params_.Certificate = {static_cast<int>(CertSource::kLetsEncrypt),
                         "ci.example.test", "ops@example.test"};
  const Environ& environ = *f_.seams().environ;
  const std::string key_file =
      Path(LEAccountKeyFile(environ, params_, "ops@example.test"));
  const std::string record_file =
      Path(LEAccountRecordFile(environ, params_, "ops@example.test"));
  // A valid key for the first case, so that its refusal can only come from the record that lacks a
  // registration.
  Result<acme::RsaKey> key = acme::RsaKey::Generate(2048);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(util::MakeDirs(fs::path(key_file).parent_path(), 0700), nullptr);

  struct Case {
    std::string name;
    std::string email;
    std::string key_text;  // empty: no key file
    std::string record;    // empty: no record
    std::string message;
  };
  // genpkey writes PKCS #8, while the store's keys are PKCS #1 as Pkcs1Pem gives them. The key is
  // sound in itself, so the case tests the encoding alone.
  const std::string pkcs8 = Tool({"openssl", "genpkey", "-algorithm", "RSA",
                                  "-pkeyopt", "rsa_keygen_bits:1024"})
                                .out;
  const std::vector<Case> cases = {
      {"record without registration", "ops@example.test", key->Pkcs1Pem(),
       "{\n\t\"Email\": \"ops@example.test\"\n}\n",
       "Could not load account for ops@example.test. Registration is nil."},
      {"PKCS #8 key", "ops@example.test", pkcs8, "",
       "Unknown private key type."},
      {"climbing address", "../../../etc@x", "", "",
       "\"../../../etc@x\" is not an e-mail address: it holds"},
      {"address with a slash", "a/b@example.test", "", "",
       "is not an e-mail address: it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh seams for each case, so a message printed by an earlier one cannot satisfy the check
    // below.
    testing::FakeSeams seams;
    params_.Certificate.Email = c.email;
    // Clears what the previous case planted; removing a file that does not exist is not an error.
    fs::remove(key_file);
    fs::remove(record_file);
    if (!c.key_text.empty()) std::ofstream(key_file) << c.key_text;
    if (!c.record.empty()) std::ofstream(record_file) << c.record;
    EXPECT_EQ(seams.RunToExit(
                  [&] { NewAccount(seams.seams(), root_.path(), params_); }),
              1);
    EXPECT_TRUE(seams.Printed(c.message)) << seams.Out();
    EXPECT_FALSE(fs::exists(root_.path() + "/etc"));
  }
}

TEST_F(CertificatesTest, AccountRecordRoundTrip) {
  params_.Certificate = {static_cast<int>(CertSource::kLetsEncrypt),
                         "ci.example.test", "ops@example.test"};
  // The store is still empty, so this call generates a key and has no registration to load.
  LEAccount made = NewAccount(f_.seams(), root_.path(), params_);
  EXPECT_FALSE(made.key_was_stored);
  EXPECT_FALSE(made.Registration.has_value());
  // Filled in by hand, as ObtainLetsEncryptCert does with the server's answer before it saves the
  // account.
  made.Registration =
      acme::Account{"https://acme.test/acct/17", {{"status", "valid"}}};
  ASSERT_EQ(SaveAccount(*f_.seams().environ, root_.path(), params_, made),
            nullptr);
  const std::string record = Path(
      LEAccountRecordFile(*f_.seams().environ, params_, "ops@example.test"));
  EXPECT_EQ(ModeOf(record), 0600u);
  EXPECT_EQ(ModeOf(fs::path(Path(LEAccountKeyFile(*f_.seams().environ, params_,
                                                  "ops@example.test")))
                       .parent_path()),
            0700u);
  // Compares the exact text, which fixes the file format: tab indents, keys in alphabetical order,
  // the account's url stored as "uri" and a final newline.
  EXPECT_EQ(Read(record),
            "{\n\t\"Email\": \"ops@example.test\",\n\t\"Registration\": {\n"
            "\t\t\"body\": {\n\t\t\t\"status\": \"valid\"\n\t\t},\n"
            "\t\t\"uri\": \"https://acme.test/acct/17\"\n\t}\n}\n");

  LEAccount loaded = NewAccount(f_.seams(), root_.path(), params_);
  EXPECT_TRUE(loaded.key_was_stored);
  ASSERT_TRUE(loaded.Registration.has_value());
  EXPECT_EQ(loaded.Registration->url, "https://acme.test/acct/17");
  // Equal thumbprints show that the second call read the first one's key back and did not generate
  // another.
  EXPECT_EQ(loaded.key.Thumbprint(), made.key.Thumbprint());
}

}  // namespace
}  // namespace quorin::ci

// The ACME client and the Let's Encrypt side of the master's certificate
// against Debian's pebble (an RFC 8555 server) with pebble-challtestsrv as
// its DNS server, all on 127.0.0.1. Pebble validates HTTP-01 on the port
// of our responder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quorin/ci/acme_account.h"
#include "quorin/ci/installer.h"
#include "quorin/sys/curl_transport.h"
#include "quorin/util/files.h"
#include "support/child_process.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ChildProcess;
using testing::FreeLoopbackPort;
using testing::WaitForPort;

constexpr const char* kDomain = "ci.example.test";
constexpr const char* kEmail = "ci-admin@example.test";

std::string RunTool(const std::vector<std::string>& argv,
                    int* status = nullptr) {
  sys::SpawnProcessRunner runner;
  ProcessResult r = runner.Run({argv, "", ""});
  if (status != nullptr) *status = r.status;
  return r.out + r.err;
}

std::string Read(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? text.value() : "";
}

// Forwards openssl and keytool to the host, records every command and
// pretends the rest (systemctl) succeeded.
class HostTools final : public HostExec {
 public:
  HostResult Execute(const HostCommand& command) override {
    ran.push_back(command);
    const std::string& program = command.argv.front();
    if (program == "openssl" || program == "keytool") {
      return real_->Execute(command);
    }
    return {};
  }
  bool Ran(const std::string& program, const std::string& arg) const {
    for (const HostCommand& c : ran) {
      const auto& argv = c.argv;
      if (argv.front() == program &&
          std::find(argv.begin(), argv.end(), arg) != argv.end()) {
        return true;
      }
    }
    return false;
  }
  std::vector<HostCommand> ran;

 private:
  std::unique_ptr<HostExec> real_ = NewSystemHostExec();
};

// One pebble and its DNS server for the whole suite: pebble keeps its
// accounts in memory, so the account reuse is seen across tests as well.
class Pebble {
 public:
  Pebble() {
    const std::string d = dir_.path();
    RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", d + "/tls.key", "-out", d + "/tls.crt", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"});
    dns_port = FreeLoopbackPort();
    dns_management_port = FreeLoopbackPort();
    acme_port = FreeLoopbackPort();
    management_port = FreeLoopbackPort();
    http01_port = FreeLoopbackPort();
    const json config{
        {"pebble",
         {{"listenAddress", "127.0.0.1:" + std::to_string(acme_port)},
          {"managementListenAddress",
           "127.0.0.1:" + std::to_string(management_port)},
          {"certificate", d + "/tls.crt"},
          {"privateKey", d + "/tls.key"},
          {"httpPort", http01_port},
          {"tlsPort", FreeLoopbackPort()},
          {"ocspResponderURL", ""},
          {"externalAccountBindingRequired", false}}}};
    std::ofstream(d + "/pebble.json") << config.dump(2);
    // Nothing resolves unless the test maps it.
    dns_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "pebble-challtestsrv", "-defaultIPv4", "", "-defaultIPv6", "",
            "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "",
            "-https01", "", "-tlsalpn01", "", "-management",
            "127.0.0.1:" + std::to_string(dns_management_port)},
        std::map<std::string, std::string>{}, d + "/challtestsrv.log");
    pebble_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pebble", "-config", d + "/pebble.json",
                                 "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns_port)},
        std::map<std::string, std::string>{{"PEBBLE_VA_NOSLEEP", "1"},
                                           {"PEBBLE_WFE_NONCEREJECT", "0"}},
        d + "/pebble.log");
    ready = WaitForPort(dns_management_port) && WaitForPort(acme_port) &&
            WaitForPort(management_port);
    if (ready) {
      const std::string body = json{{"host", std::string(kDomain) + "."},
                                    {"addresses", json::array({"127.0.0.1"})}}
                                   .dump();
      RunTool({"curl", "-sf", "--max-time", "10", "-d", body,
               "http://127.0.0.1:" + std::to_string(dns_management_port) +
                   "/add-a"},
              &add_a_status);
    }
  }

  std::string DirectoryUrl() const {
    return "https://127.0.0.1:" + std::to_string(acme_port) + "/dir";
  }
  std::string TlsCert() const { return dir_.path() + "/tls.crt"; }
  std::string Logs() const {
    return Read(dir_.path() + "/pebble.log") +
           Read(dir_.path() + "/challtestsrv.log");
  }
  // The root pebble issues under, from its management interface.
  std::string Root() const {
    return RunTool(
        {"curl", "-sf", "--max-time", "10", "--cacert", TlsCert(),
         "https://127.0.0.1:" + std::to_string(management_port) + "/roots/0"});
  }

  int dns_port = 0, dns_management_port = 0, acme_port = 0, management_port = 0,
      http01_port = 0;
  bool ready = false;
  int add_a_status = -1;

 private:
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> dns_;
  std::unique_ptr<ChildProcess> pebble_;
};

class AcmePebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists("/usr/bin/pebble"))
        << "pebble is installed by scripts/install-deps.sh";
    pebble_ = new Pebble();
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pebble_->ready) << pebble_->Logs();
    ASSERT_EQ(pebble_->add_a_status, 0) << pebble_->Logs();
    curl_ = std::make_unique<sys::CurlTransport>(
        sys::HttpLimits{1, std::chrono::seconds(30), pebble_->TlsCert()});
    f_.seams().http = curl_.get();
    f_.environ.values["VELMORA_LETSENCRYPT_URL"] = pebble_->DirectoryUrl();
    f_.environ.values["VELMORA_ACME_HTTP01_LISTEN"] =
        "127.0.0.1:" + std::to_string(pebble_->http01_port);
    host_.root = root_.path();
    host_.interfaces = [] { return std::vector<Interface>{}; };
    host_.exec = &exec_;
    host_.log = &log_;
    host_.user_ids = [](const std::string&) {
      return std::optional<std::pair<uid_t, gid_t>>({::geteuid(), ::getegid()});
    };
    ASSERT_EQ(util::MakeDirs(root_.path() + "/var/lib/jenkins", 0755), nullptr);
    script_ =
        std::make_unique<DebianGeneric>(f_.seams(), exec_, log_, root_.path());
    ASSERT_EQ(util::MakeDirs(root_.path() + "/work", 0700), nullptr);
    script_->Init(root_.path() + "/work");
    params_.Env = "prod";
    params_.SSHUser = "jenkins";
    params_.KeyStorePassword = "store-secret-1";
    params_.Certificate = {static_cast<int>(CertSource::kLetsEncrypt), kDomain,
                           kEmail};
  }

  Installer NewInstaller() {
    Installer installer(f_.seams(), host_, *script_, params_);
    installer.acme_poll_interval = std::chrono::milliseconds(100);
    return installer;
  }
  std::string Path(const std::string& path) const {
    return root_.path() + path;
  }

  static Pebble* pebble_;
  testing::FakeSeams f_;
  testing::TempDir root_;
  std::unique_ptr<sys::CurlTransport> curl_;
  HostTools exec_;
  std::ostringstream log_;
  HostAccess host_;
  std::unique_ptr<DebianGeneric> script_;
  InitParams params_;
};

Pebble* AcmePebbleTest::pebble_ = nullptr;

TEST_F(AcmePebbleTest, IssuedChainVerifiesAgainstPebblesRootAndMatchesTheKey) {
  Installer installer = NewInstaller();
  ASSERT_EQ(installer.ObtainLetsEncryptCert(), nullptr) << pebble_->Logs();

  const std::string cert = Path(CertFile(params_));
  const std::string key = Path(KeyFile(params_));
  const std::string root = Path("/pebble-root.pem");
  std::ofstream(root) << pebble_->Root();
  // The file holds the certificate followed by its issuers.
  int status = -1;
  const std::string verified =
      RunTool({"openssl", "verify", "-CAfile", root, "-untrusted", cert, cert},
              &status);
  EXPECT_EQ(status, 0) << verified;
  EXPECT_NE(
      Read(cert).find("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE"),
      std::string::npos)
      << "no issuer chain after the certificate";
  EXPECT_NE(RunTool({"openssl", "x509", "-in", cert, "-noout", "-ext",
                     "subjectAltName"})
                .find(std::string("DNS:") + kDomain),
            std::string::npos);
  EXPECT_EQ(RunTool({"openssl", "x509", "-in", cert, "-noout", "-pubkey"}),
            RunTool({"openssl", "pkey", "-in", key, "-pubout"}));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(Read(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0) == 0);

  // The account store: PKCS #1 key, tab-indented record with the URL.
  const std::string account_key =
      Path(LEAccountKeyFile(*f_.seams().environ, params_, kEmail));
  EXPECT_TRUE(Read(account_key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0) ==
              0);
  const std::string record_text =
      Read(Path(LEAccountRecordFile(*f_.seams().environ, params_, kEmail)));
  EXPECT_NE(record_text.find("\n\t\"Registration\""), std::string::npos)
      << record_text;
  const json record = json::parse(record_text);
  EXPECT_EQ(record["Email"], kEmail);
  EXPECT_EQ(record["Registration"]["uri"].get<std::string>().rfind(
                "https://127.0.0.1:", 0),
            0u);
  EXPECT_EQ(record["Registration"]["body"]["status"], "valid");
}

TEST_F(AcmePebbleTest, SameEmailFindsTheStoredAccountAgain) {
  Installer first = NewInstaller();
  ASSERT_EQ(first.ObtainLetsEncryptCert(), nullptr) << pebble_->Logs();
  const std::string key_file =
      Path(LEAccountKeyFile(*f_.seams().environ, params_, kEmail));
  const std::string record_file =
      Path(LEAccountRecordFile(*f_.seams().environ, params_, kEmail));
  const std::string key_before = Read(key_file);
  const std::string url_before =
      json::parse(Read(record_file))["Registration"]["uri"];
  const std::string cert_before = Read(Path(CertFile(params_)));
  EXPECT_TRUE(f_.Printed("No key found for account"));

  // Without its record the key alone must find the account
  // (onlyReturnExisting), not register a second one.
  fs::remove(record_file);
  Installer second = NewInstaller();
  ASSERT_EQ(second.ObtainLetsEncryptCert(), nullptr) << pebble_->Logs();
  EXPECT_EQ(Read(key_file), key_before);
  EXPECT_EQ(json::parse(Read(record_file))["Registration"]["uri"], url_before);
  EXPECT_NE(Read(Path(CertFile(params_))), cert_before);

  // A third run with the record in place keeps it.
  Installer third = NewInstaller();
  ASSERT_EQ(third.ObtainLetsEncryptCert(), nullptr) << pebble_->Logs();
  EXPECT_EQ(json::parse(Read(record_file))["Registration"]["uri"], url_before);
}

TEST_F(AcmePebbleTest,
       FailedValidationIsAJsonObjectOfFailuresAndWritesNothing) {
  // Nothing maps this name: pebble cannot resolve it.
  params_.Certificate.CommonName = "unmapped.example.test";
  Installer installer = NewInstaller();
  Error err = installer.ObtainLetsEncryptCert();
  ASSERT_NE(err, nullptr);
  const json failures = json::parse(ErrorText(err), nullptr, false);
  ASSERT_TRUE(failures.is_object()) << ErrorText(err);
  ASSERT_EQ(failures.size(), 1u) << ErrorText(err);
  ASSERT_TRUE(failures.contains("unmapped.example.test")) << ErrorText(err);
  EXPECT_NE(failures["unmapped.example.test"].get<std::string>().find(
                "urn:ietf:params:acme:error:"),
            std::string::npos)
      << ErrorText(err);
  EXPECT_FALSE(fs::exists(Path(CertFile(params_))));
  EXPECT_FALSE(fs::exists(Path(KeyFile(params_))));
}

TEST_F(AcmePebbleTest, RenewCertWaitsUntilTenDaysBeforeExpiry) {
  Installer installer = NewInstaller();
  ASSERT_EQ(installer.ObtainLetsEncryptCert(), nullptr) << pebble_->Logs();
  const std::string cert = Path(CertFile(params_));
  const std::string issued = Read(cert);
  const std::string end_date =
      RunTool({"openssl", "x509", "-in", cert, "-noout", "-enddate"});
  // notAfter=<date>; openssl -checkend is the independent reader.
  int status = -1;
  RunTool({"openssl", "x509", "-in", cert, "-noout", "-checkend", "864000"},
          &status);
  ASSERT_EQ(status, 0) << "pebble issued a certificate for under 10 days: "
                       << end_date;

  std::tm tm{};
  std::istringstream in(end_date.substr(end_date.find('=') + 1));
  in >> std::get_time(&tm, "%b %d %H:%M:%S %Y");
  ASSERT_FALSE(in.fail()) << end_date;
  const auto not_after = std::chrono::system_clock::from_time_t(timegm(&tm));

  f_.clock.now = not_after - std::chrono::hours(24 * 11);
  installer.RenewCert();
  EXPECT_EQ(Read(cert), issued);
  EXPECT_TRUE(exec_.ran.empty());

  f_.clock.now = not_after - std::chrono::hours(24 * 9);
  installer.RenewCert();
  EXPECT_NE(Read(cert), issued);
  EXPECT_TRUE(exec_.Ran("openssl", "pkcs12"));
  EXPECT_TRUE(exec_.Ran("keytool", "-importkeystore"));
  EXPECT_TRUE(exec_.Ran("/bin/systemctl", "jenkins-server"));
  // The rebuilt store holds the new certificate.
  sys::SpawnProcessRunner runner;
  ProcessRequest list{{"keytool", "-list", "-rfc", "-keystore",
                       Path(JavaKeyStoreFile(params_)), "-storepass:env", "SP"},
                      "",
                      ""};
  ::setenv("SP", params_.KeyStorePassword.c_str(), 1);
  ProcessResult listed = runner.Run(list);
  ::unsetenv("SP");
  ASSERT_TRUE(listed.ok()) << listed.out << listed.err;
  const std::string renewed = Read(cert);
  const std::string leaf =
      renewed.substr(0, renewed.find("-----END CERTIFICATE-----") + 25);
  const std::string leaf_body = leaf.substr(leaf.find('\n') + 1, 64);
  EXPECT_NE(listed.out.find(leaf_body), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace quorin::ci

// The installation run in-process under a scratch root: the bundles come
// from a scripted HTTP transport, tar, cp, openssl and keytool run for
// real, and every other host command (apt-get, systemctl, salt-call,
// chown) is only recorded. The written files are checked by their own
// readers.

#include "quorin/ci/installer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorin/ci/bundle.h"
#include "quorin/ci/keys.h"
#include "quorin/login/store.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "support/gpg_home.h"

namespace quorin::ci {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? text.value() : "";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

ProcessResult Tool(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {}) {
  for (const auto& [name, value] : env)
    ::setenv(name.c_str(), value.c_str(), 1);
  sys::SpawnProcessRunner runner;
  ProcessResult r = runner.Run({argv, "", ""});
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  return r;
}

// Root hands the Jenkins user's files to a uid no account has, so an owner
// check cannot pass by accident (as it would with a uid that is another
// system account's); anyone else can only hand them to themselves.
std::pair<uid_t, gid_t> JenkinsIds() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  uid_t uid = 47011;
  while (::getpwuid(uid) != nullptr) ++uid;
  return {uid, static_cast<gid_t>(uid)};
}

class HostTools final : public HostExec {
 public:
  HostResult Execute(const HostCommand& command) override {
    ran.push_back(command);
    const std::string& program = command.argv.front();
    const auto failing = fail.find(program);
    if (failing != fail.end()) {
      HostResult r;
      r.error = MakeError(program + ": exit status " +
                          std::to_string(failing->second));
      return r;
    }
    if (program == "openssl" || program == "keytool" || program == "tar" ||
        program == "cp") {
      return real_->Execute(command);
    }
    return {};
  }
  std::vector<std::string> Programs() const {
    std::vector<std::string> out;
    for (const HostCommand& c : ran) {
      std::string line;
      for (const std::string& a : c.argv) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  bool RanLine(const std::string& prefix) const {
    for (const std::string& line : Programs()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<HostCommand> ran;
  // Programs that fail, with their exit status.
  std::map<std::string, int> fail;

 private:
  std::unique_ptr<HostExec> real_ = NewSystemHostExec();
};

// A gzip'd tar of `files` (path → content) below `top`.
std::string MakeBundle(const std::string& scratch, const std::string& top,
                       const std::map<std::string, std::string>& files,
                       const std::vector<std::string>& extra_args = {}) {
  const std::string dir = scratch + "/" + top;
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    std::ofstream(dir + "/" + path) << content;
  }
  std::vector<std::string> argv{"tar", "-C", scratch, "-czf",
                                scratch + "/bundle.tgz"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back(top.substr(0, top.find('/')));
  EXPECT_TRUE(Tool(argv).ok());
  const std::string data = Read(scratch + "/bundle.tgz");
  fs::remove_all(scratch + "/" + top.substr(0, top.find('/')));
  fs::remove(scratch + "/bundle.tgz");
  return data;
}

// Answers in order, each checked against the address asked for. Unlike the
// shared fake it lets answers go unused: a run that ends early on purpose
// leaves them.
class EndedRunHttp final : public HttpTransport {
 public:
  HttpResponse Send(const HttpRequest& request) override {
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected HTTP " << request.method << " "
                    << request.url;
      HttpResponse failed;
      failed.error = MakeError("unexpected request");
      return failed;
    }
    auto [url, response] = std::move(answers.front());
    answers.pop_front();
    EXPECT_EQ(request.url, url);
    return response;
  }
  std::deque<std::pair<std::string, HttpResponse>> answers;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = root_.path();
    host_.root = r;
    host_.interfaces = [] {
      return std::vector<Interface>{
          {"eth0", true, false, {{203, 0, 113, 9}, {10, 1, 2, 3}}}};
    };
    host_.exec = &exec_;
    host_.log = &log_;
    host_.user_ids =
        [this](
            const std::string& user) -> std::optional<std::pair<uid_t, gid_t>> {
      if (user != "jenkins") return std::nullopt;
      return jenkins_ids_;
    };
    ASSERT_EQ(util::MakeDirs(r + "/etc/apt/sources.list.d", 0755), nullptr);
    ASSERT_EQ(util::MakeDirs(r + "/var/lib/jenkins", 0755), nullptr);
    script_ = std::make_unique<DebianGeneric>(f_.seams(), exec_, log_, r);
    ASSERT_EQ(util::MakeDirs(r + "/work", 0700), nullptr);
    script_->Init(r + "/work");

    salt_ = MakeBundle(scratch_.path(), "ci-salt-0.4.0/states",
                       {{"salt/top.sls", "base:\n  '*':\n    - jenkins\n"},
                        {"salt/jenkins/init.sls", "jenkins: {}\n"}});
    jenkins_ = MakeBundle(scratch_.path(), "jenkins-server-2.60.3",
                          {{"jenkins.war", std::string(300000, 'w')}});
    f_.environ.values["VELMORA_CI_RELEASE_CDN_URL"] = "https://cdn.test/bin";
    f_.environ.values["VELMORA_CI_SALT_SHA1"] = Sha1Hex(salt_);
    f_.environ.values["VELMORA_CI_JENKINS_SHA1"] = Sha1Hex(jenkins_);
    f_.environ.values["VELMORA_CI_PASSWORD_WAIT_S"] = "10";

    p_.Env = "prod";
    p_.Role = kRoleMaster;
    p_.Name = "master";
    p_.JenkinsURL = "https://203.0.113.9";
    p_.JenkinsVersion = "2.60.3";
    p_.SaltbaseVersion = "0.4.0";
    p_.SSHUser = "jenkins";
    p_.KeyStorePassword = "pw-for-stores";
    p_.Certificate = {static_cast<int>(CertSource::kSelfSigned),
                      "jenkins.velmora.local", ""};
    p_.SSHPublicKey = "ssh-rsa AAAAB3Nza test";
    p_.SSHPrivateKey =
        "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA "
        "PRIVATE KEY-----\n";
    p_.Ports = {{"tcp", "8080"}, {"tcp", "3443"}, {"tcp", "50050"}};
    p_.Namespace = "acme";
    p_.JenkinsUserPHID = "PHID-USER-1";
    p_.JenkinsUsername = "jenkins-bot";
    p_.JenkinsEmail = "bot@acme.test";
    p_.JenkinsToken = "api-token-secret";
    p_.CredentialUUID = "7a3c4c4e-0000-4000-8000-000000000001";
    p_.Metadata.env = "prod";
    p_.Metadata.net_config.team_urls = {"https", "velmora.team"};
    p_.Metadata.net_config.public_urls = {"https", "velmora.io"};
    p_.Metadata.net_config.cluster_urls = {"https", "k8s.velmora.io"};
    p_.TeamUrl = "https://acme.velmora.team";
    p_.DockerRepos = {
        {"https://docker.velmora.io", "YWNtZTpwdw==", "bot@acme.test"}};
    p_.MavenRepo = {"maven.velmora.io", "acme.jenkins-bot", "bearer:x"};
  }

  // `signing_key`: the run gets as far as fetching the Salt repository's
  // key.
  void ServeBundles(bool master, const std::string& salt_body = "",
                    bool signing_key = true) {
    auto serve = [&](const std::string& url, const std::string& body) {
      HttpResponse r;
      r.status = 200;
      r.body = body;
      if (ended_run_http_ != nullptr) {
        ended_run_http_->answers.emplace_back(url, r);
        return;
      }
      f_.http.Expect([url](const HttpRequest& q) { EXPECT_EQ(q.url, url); }, r);
    };
    serve("https://cdn.test/bin/ci-salt/0.4.0/ci-salt.tar.gz",
          salt_body.empty() ? salt_ : salt_body);
    if (master) {
      serve("https://cdn.test/bin/jenkins-server/2.60.3/jenkins-server.tar.gz",
            jenkins_);
    }
    if (!signing_key) return;
    // The Salt repository's signing key, pinned, for the minion's install.
    const testing::SigningKey& key = testing::SharedSigningKey();
    f_.environ.values["VELMORA_SALTSTACK_REPO_HOST"] = "salt.test";
    f_.environ.values["VELMORA_SALTSTACK_KEY_FINGERPRINTS"] = key.fingerprint;
    serve(
        "https://salt.test/apt/debian/8/amd64/archive/2016.11.1/"
        "SALTSTACK-GPG-KEY.pub",
        key.armoured);
  }

  int Install() {
    Installer installer(f_.seams(), host_, *script_, p_);
    installer.sleep = [this](std::chrono::seconds) {
      ++sleeps_;
      if (sleeps_ == appear_after_) {
        std::ofstream(
            Path("/var/lib/jenkins/.jenkins/secrets/"
                 "initialAdminPassword"))
            << "4f1e2d\n";
      }
    };
    return f_.RunToExit([&] { installer.Install(); });
  }
  std::string Path(const std::string& p) const { return root_.path() + p; }

  // `relative` below the Jenkins user's home is that user's, with `mode`.
  void ExpectJenkins(const std::string& relative, mode_t mode) const {
    const std::string path = Path("/var/lib/jenkins/" + relative);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, jenkins_ids_.first) << path;
    EXPECT_EQ(st.st_gid, jenkins_ids_.second) << path;
  }

  std::pair<uid_t, gid_t> jenkins_ids_ = JenkinsIds();
  testing::FakeSeams f_;
  testing::TempDir root_;
  testing::TempDir scratch_;
  HostTools exec_;
  std::ostringstream log_;
  HostAccess host_;
  std::unique_ptr<DebianGeneric> script_;
  InitParams p_;
  std::string salt_, jenkins_;
  int sleeps_ = 0;
  int appear_after_ = -1;
  // Set for runs that end early on purpose.
  EndedRunHttp* ended_run_http_ = nullptr;
};

// Each case is a run of its own that ends early, with answers of its own.
class EndedRunTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    ended_run_http_ = &http_;
    f_.seams().http = &http_;
  }
  EndedRunHttp http_;
};

TEST_F(InstallerTest, SelfSignedMasterOfATeam) {
  ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  ServeBundles(true);
  ASSERT_EQ(Install(), -1) << f_.Out();

  // Bundles unpacked with their leading folders stripped.
  EXPECT_EQ(Read(Path("/srv/salt/jenkins/init.sls")), "jenkins: {}\n");
  EXPECT_EQ(Read(Path("/srv/salt/jenkins-server/archive/jenkins.war")).size(),
            300000u);
  // Pillar and minion configuration.
  EXPECT_NE(Read(Path("/srv/pillar/ci-params.sls")).find("50050"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Path("/etc/salt/minion.d/local.conf")));
  EXPECT_TRUE(fs::exists(Path("/etc/salt/minion.d/grains.conf")));
  // The minion from the Salt repository, signed by its pinned key.
  EXPECT_NE(Read(Path("/etc/apt/sources.list.d/saltstack.list"))
                .find("deb [signed-by=/etc/apt/keyrings/saltstack.gpg] "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Path("/etc/apt/keyrings/saltstack.gpg")));
  EXPECT_TRUE(exec_.RanLine("/usr/bin/apt-get install -y salt-minion"));
  EXPECT_TRUE(exec_.RanLine("salt-call --local -l info state.highstate"));
  EXPECT_TRUE(exec_.RanLine("/usr/sbin/update-rc.d salt-minion disable"));
  // SSH keys.
  EXPECT_EQ(Read(Path("/var/lib/jenkins/.ssh/id_rsa")), p_.SSHPrivateKey);
  EXPECT_EQ(ModeOf(Path("/var/lib/jenkins/.ssh/id_rsa")), 0400u);
  EXPECT_EQ(ModeOf(Path("/var/lib/jenkins/.ssh/id_rsa.pub")), 0644u);
  // Docker: one member under "auths".
  const auto docker =
      nlohmann::json::parse(Read(Path("/var/lib/jenkins/.docker/config.json")));
  EXPECT_EQ(docker["auths"].size(), 1u);
  // The login store, read back by quorin's own reader.
  Seams user = f_.seams();
  user.home = Path("/var/lib/jenkins");
  Result<login::Quorinrc> rc = login::LoadQuorinrc(user);
  ASSERT_TRUE(rc.ok()) << ErrorText(rc.error());
  ASSERT_NE(rc->Current(), nullptr);
  EXPECT_EQ(rc->Current()->Token, "api-token-secret");
  EXPECT_EQ(rc->Current()->TeamId, "acme");
  EXPECT_EQ(rc->Current()->ApiServer, "https://api.velmora.io:3443");
  EXPECT_EQ(ModeOf(login::QuorinrcPath(user)), 0600u);
  // Certificate, stores, credentials.
  ProcessResult listed = Tool(
      {"keytool", "-list", "-keystore",
       Path("/var/lib/jenkins/.keystore/keystore.jks"), "-storepass:env", "PW"},
      {{"PW", "pw-for-stores"}});
  EXPECT_TRUE(listed.ok()) << listed.err;
  EXPECT_NE(listed.out.find("PrivateKeyEntry"), std::string::npos);
  for (const char* file : {"/secrets/master.key", "/secrets/hudson.util.Secret",
                           "/credentials.xml"}) {
    EXPECT_EQ(ModeOf(Path(std::string("/var/lib/jenkins/.jenkins") + file)),
              0600u)
        << file;
  }
  EXPECT_TRUE(Tool({"xmllint", "--noout",
                    Path("/var/lib/jenkins/.jenkins/credentials.xml")})
                  .ok());
  // Everything written for the Jenkins user is its own: it reads its
  // credentials and writes known_hosts; nobody else reads the private key
  // in the key stores (their password is a well-known default).
  const std::vector<std::pair<std::string, mode_t>> owned = {
      {".ssh", 0700},
      {".ssh/id_rsa", 0400},
      {".ssh/id_rsa.pub", 0644},
      {".docker", 0700},
      {".docker/config.json", 0600},
      {".m2", 0700},
      {".m2/settings.xml", 0600},
      {".velmora", 0700},
      {".velmora/quorinrc.json", 0600},
      {".jenkins", 0700},
      {".jenkins/secrets", 0700},
      {".jenkins/secrets/master.key", 0600},
      {".jenkins/secrets/hudson.util.Secret", 0600},
      {".jenkins/credentials.xml", 0600},
      {".keystore", 0700},
      {".keystore/keystore.jks", 0600},
      {"keystore.p12", 0600},
  };
  for (const auto& [relative, mode] : owned) ExpectJenkins(relative, mode);
  const auto lines = exec_.Programs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "/bin/systemctl restart jenkins-server"),
            2);
  EXPECT_TRUE(f_.Printed("Now open Jenkins UI: https://203.0.113.9"))
      << f_.Out();
  EXPECT_FALSE(f_.Printed("initial setup"));
  // No secret on any command line.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("pw-for-stores"), std::string::npos) << line;
    EXPECT_EQ(line.find("api-token-secret"), std::string::npos) << line;
  }
}

// Without a team the master waits for Jenkins' first-start password; the
// bar always totals 50 marks, and the wait is bounded.
class PasswordBarTest : public InstallerTest,
                        public ::testing::WithParamInterface<int> {};

TEST_P(PasswordBarTest, TotalsFiftyMarks) {
  const int appear_after = GetParam();
  p_.Namespace = "";
  f_.environ.values["VELMORA_CI_PASSWORD_WAIT_S"] = "900";
  ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  ASSERT_EQ(util::MakeDirs(Path("/var/lib/jenkins/.jenkins/secrets"), 0755),
            nullptr);
  if (appear_after == 0) {
    std::ofstream(
        Path("/var/lib/jenkins/.jenkins/secrets/initialAdminPassword"))
        << "4f1e2d\n";
  }
  appear_after_ = appear_after;
  ServeBundles(true);
  ASSERT_EQ(Install(), -1) << f_.Out();
  const std::string out = f_.Out();
  const size_t start = std::min(out.find(">-"), out.find("--"));
  ASSERT_NE(start, std::string::npos) << out;
  const std::string bar = out.substr(start, out.find("\n\n", start) - start);
  EXPECT_EQ(bar.size(), 100u) << bar;
  EXPECT_EQ(std::count(bar.begin(), bar.end(), '>'),
            std::min(appear_after, kPasswordBarMarks));
  EXPECT_NE(
      out.find(std::string(kPasswordReady) +
               "\n4f1e2d\nThis may also be found at: "
               "/var/lib/jenkins/.jenkins/secrets/initialAdminPassword\n\n"),
      std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(Attempts, PasswordBarTest,
                         ::testing::Values(0, 1, 3, 49));

TEST_F(InstallerTest, PasswordWaitEndsAtItsBound) {
  p_.Namespace = "";
  ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  ServeBundles(true);
  ASSERT_EQ(Install(), -1) << f_.Out();
  EXPECT_EQ(sleeps_, 5);  // 10 seconds, 2 apart
  EXPECT_TRUE(
      f_.Printed("within 10 seconds. It will appear in "
                 "/var/lib/jenkins/.jenkins/secrets/initialAdminPassword"))
      << f_.Out();
  EXPECT_TRUE(f_.Printed("Now open Jenkins UI:"));
}

class AgentTest : public InstallerTest,
                  public ::testing::WithParamInterface<bool> {};

TEST_P(AgentTest, TrustStoreIsTheJavaDefaultPlusTheServersCertificate) {
  const bool with_cert = GetParam();
  p_.Role = kRoleAgent;
  p_.Name = "agent-1";
  p_.Namespace = "";
  p_.Certificate = {static_cast<int>(CertSource::kSelfSigned), "jenkins.test",
                    ""};
  // The Java default trust store's own password, the setting's default.
  p_.KeyStorePassword = "changeit";
  const std::string java = Path(kJavaDefaultTrustStore);
  ASSERT_EQ(util::MakeDirs(fs::path(java).parent_path().string(), 0755),
            nullptr);
  fs::copy_file("/etc/ssl/certs/java/cacerts", java);
  if (with_cert) {
    Result<CAFiles> ca = CreateCA("jenkins.test");
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(util::MakeDirs(Path(kCertDir), 0755), nullptr);
    std::ofstream(Path(CertFile(p_))) << ca->cert_pem;
  }
  ServeBundles(false);
  ASSERT_EQ(Install(), -1) << f_.Out();
  EXPECT_FALSE(fs::exists(Path("/srv/salt/jenkins-server")));
  const std::string store = Path("/var/lib/jenkins/.keystore/cacerts");
  ExpectJenkins(".keystore", 0700);
  ExpectJenkins(".keystore/cacerts", 0600);
  if (with_cert) {
    ProcessResult listed =
        Tool({"keytool", "-list", "-keystore", store, "-alias", "jenkins.test",
              "-storepass:env", "PW"},
             {{"PW", "changeit"}});
    EXPECT_TRUE(listed.ok()) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("trustedCertEntry"), std::string::npos);
  } else {
    EXPECT_EQ(Read(store), Read("/etc/ssl/certs/java/cacerts"));
    EXPECT_FALSE(exec_.RanLine("keytool"));
  }
  EXPECT_TRUE(exec_.RanLine("/bin/systemctl restart jenkins-swarm-client"));
}

INSTANTIATE_TEST_SUITE_P(Cert, AgentTest, ::testing::Bool());

TEST_F(InstallerTest, RefusedBundlesUnpackNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  testing::TempDir evil;
  std::ofstream(evil.path() + "/outside") << "x";
  fs::create_directories(evil.path() + "/a/b");
  sys::SpawnProcessRunner runner;
  ASSERT_TRUE(runner
                  .Run({{"tar", "-C", evil.path() + "/a/b", "-czPf",
                         evil.path() + "/climb.tgz", "../../outside"},
                        "",
                        ""})
                  .ok());
  ASSERT_TRUE(runner
                  .Run({{"tar", "-czPf", evil.path() + "/abs.tgz",
                         evil.path() + "/outside"},
                        "",
                        ""})
                  .ok());
  std::string tampered = salt_;
  tampered[tampered.size() / 2] ^= 0x20;
  const std::vector<Case> cases = {
      {"tampered", tampered, "has SHA-1"},
      {"climbing", Read(evil.path() + "/climb.tgz"), "../../outside"},
      {"absolute", Read(evil.path() + "/abs.tgz"),
       "\"" + evil.path() + "/outside\" would be written outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "tampered") {
      f_.environ.values["VELMORA_CI_SALT_SHA1"] = Sha1Hex(c.body);
    }
    ServeBundles(false, c.body, /*signing_key=*/false);
    p_.Role = kRoleAgent;
    EXPECT_EQ(Install(), 1);
    EXPECT_TRUE(f_.Printed(c.message)) << f_.Out();
    EXPECT_FALSE(fs::exists(Path("/srv/salt")));
    EXPECT_FALSE(exec_.RanLine("tar"));
    EXPECT_FALSE(exec_.RanLine("salt-call"));
  }
}

// A build job runs as the Jenkins user and may plant a link anywhere in its
// home: a re-run as root must neither write through it nor hand its target
// to that user.
struct PlantedLink {
  std::string link;  // below the home
  bool folder;       // pointing at a folder rather than a file
};

class PlantedLinkTest : public EndedRunTest,
                        public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(PlantedLinkTest, IsRefusedNamingIt) {
  const PlantedLink& c = GetParam();
  testing::TempDir outside;
  const std::string victim = outside.path() + "/profile.sh";
  const std::string folder = outside.path() + "/folder";
  std::ofstream(victim) << "root's own\n";
  ::chmod(victim.c_str(), 0644);
  fs::create_directory(folder);
  const std::string home = Path("/var/lib/jenkins");
  fs::remove_all(home);
  fs::create_directories(home + "/" + c.link);
  fs::remove(home + "/" + c.link);
  fs::create_symlink(c.folder ? folder : victim, home + "/" + c.link);
  ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  ServeBundles(true);
  EXPECT_EQ(Install(), 1) << f_.Out();
  EXPECT_TRUE(f_.Printed(home + "/" + c.link + " is a symbolic link"))
      << f_.Out();
  EXPECT_FALSE(f_.Printed("Now open Jenkins UI"));
  EXPECT_EQ(Read(victim), "root's own\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinkTest,
    ::testing::Values(PlantedLink{".ssh/id_rsa", false},
                      PlantedLink{".ssh", true},
                      PlantedLink{".docker/config.json", false},
                      PlantedLink{".m2/settings.xml", false},
                      PlantedLink{".velmora/quorinrc.json", false},
                      PlantedLink{".jenkins/credentials.xml", false},
                      PlantedLink{".jenkins/secrets/master.key", false},
                      PlantedLink{".jenkins/secrets", true},
                      PlantedLink{".keystore/keystore.jks", false},
                      PlantedLink{"keystore.p12", false}));

// A failing step ends the run there, non-zero, naming the step and the
// program's exit status; daemons may start again afterwards.
struct FailingStep {
  std::string program;
  int status;
  std::string message;
};

class FailingStepTest : public EndedRunTest,
                        public ::testing::WithParamInterface<FailingStep> {};

TEST_P(FailingStepTest, EndsTheRunNamingItAndItsStatus) {
  const FailingStep& c = GetParam();
  const std::string policy = Path(kPolicyRcd);
  exec_.fail = {{c.program, c.status}};
  ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  ServeBundles(true);
  EXPECT_EQ(Install(), 1) << f_.Out();
  EXPECT_TRUE(f_.Printed(c.message)) << f_.Out();
  EXPECT_FALSE(f_.Printed("Now open Jenkins UI")) << f_.Out();
  // The run's end takes the script with it, and its policy-rc.d.
  script_.reset();
  EXPECT_FALSE(fs::exists(policy));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStepTest,
    ::testing::Values(
        FailingStep{"/usr/bin/apt-get", 100,
                    "Updating the package lists failed: /usr/bin/apt-get: "
                    "exit status 100"},
        FailingStep{"tar", 2,
                    "Unpacking ci-salt.tar.gz failed: tar: exit status 2"},
        FailingStep{"salt-call", 1,
                    "Applying the Salt states (salt-call state.highstate) "
                    "failed: salt-call: exit status 1"},
        FailingStep{"/bin/systemctl", 5,
                    "Restarting jenkins-server failed: /bin/systemctl: exit "
                    "status 5"},
        FailingStep{"keytool", 1,
                    "Building the Java key store failed: keytool: exit "
                    "status 1"}));

TEST_F(InstallerTest, FoldersAreNotOpenToAllUnderAnOpenMask) {
  ASSERT_EQ(WriteCA(*f_.seams().environ, root_.path()), nullptr);
  ServeBundles(true);
  const mode_t before = ::umask(0);
  const int status = Install();
  ::umask(before);
  ASSERT_EQ(status, -1) << f_.Out();
  for (const char* path :
       {"/srv/pillar", "/srv/salt", "/srv/salt/jenkins", "/etc/salt/minion.d",
        "/srv/jenkins/certificates", "/srv/salt/jenkins-server/archive"}) {
    EXPECT_EQ(ModeOf(Path(path)) & 022, 0u) << path;
  }
  EXPECT_EQ(ModeOf(Path("/srv/salt/jenkins/init.sls")) & 022, 0u);
}

}  // namespace
}  // namespace quorin::ci

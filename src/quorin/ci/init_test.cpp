#include "quorin/ci/init.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "onebox/onebox.h"
#include "quorin/ci/keys.h"
#include "quorin/ci/templates.h"
#include "quorin/platform/client.h"
#include "quorin/sys/process_runner.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

namespace vci = ::velmora::ci::v1beta1;

IPv4 Ip(const std::string& text) {
  IPv4 ip{};
  EXPECT_TRUE(ParseIPv4(text, &ip));
  return ip;
}

// Records commands; nothing runs.
class NoExec final : public HostExec {
 public:
  HostResult Execute(const HostCommand& command) override {
    ran.push_back(command.argv);
    return {};
  }
  std::vector<std::vector<std::string>> ran;
};

// A velmora-onebox in this process, with its team's CI server as given.
class Box {
 public:
  explicit Box(const std::string& ci_server = "") {
    onebox::Options options;
    options.data_dir = data_.path();
    if (!ci_server.empty()) {
      const size_t eq = ci_server.find('=');
      options.ci_provider = ci_server.substr(0, eq);
      options.ci_server_url = ci_server.substr(eq + 1);
    }
    std::string error;
    box_ = onebox::Onebox::Start(options, &error);
    if (box_ == nullptr) throw std::runtime_error(error);
    std::istringstream lines(box_->Announcement());
    std::string line;
    while (std::getline(lines, line)) {
      const size_t sep = line.find(": ");
      if (sep != std::string::npos)
        info_[line.substr(0, sep)] = line.substr(sep + 2);
    }
  }
  const std::string& grpc() { return info_["grpc"]; }
  const std::string& token() { return info_["token"]; }
  std::string conduit_host() { return info_["conduit"].substr(7); }

  // Logs in to the box, with the bundle checksums a release build carries
  // (the stock build's are empty).
  void LogIn(testing::FakeSeams& f) {
    f.environ.values["VELMORA_CI_SALT_SHA1"] = std::string(40, 'a');
    f.environ.values["VELMORA_CI_JENKINS_SHA1"] = std::string(40, 'b');
    f.WriteStore(R"({"context":")" + conduit_host() +
                 R"(","auths":[{"apiserver":")" + grpc() +
                 R"(","env":"onebox","team_id":"onebox","username":"admin",
                 "token":")" +
                 token() +
                 R"(","settings":{"time_zone":"UTC"},
                 "network":{"team_urls":{"scheme":"http","base_addr":")" +
                 conduit_host() + R"("}}}]})");
  }

  // Whether the team's Conduit accepts `token`.
  bool ConduitAccepts(const std::string& token) {
    httplib::Client client("http://" + conduit_host());
    auto reply =
        client.Post("/api/user.whoami", httplib::Params{{"api.token", token}});
    if (!reply) return false;
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    return body.is_object() && body["error_code"].is_null();
  }

  std::unique_ptr<platform::Client> Client(testing::FakeSeams& f) {
    auto client = platform::ClientFor(f.seams());
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

 private:
  testing::TempDir data_;
  std::unique_ptr<onebox::Onebox> box_;
  std::map<std::string, std::string> info_;
};

struct Host {
  Host() {
    access.root = root.path();
    access.interfaces = [this] { return interfaces; };
    access.hostname = [] { return std::optional<std::string>("build1"); };
    access.account = [] {
      return std::optional<std::pair<std::string, std::string>>(
          std::make_pair("root", "/root"));
    };
    access.fetch_chain = [this](const std::string& url,
                                std::chrono::milliseconds timeout) {
      fetched.push_back(url);
      EXPECT_GT(timeout.count(), 0);
      return chain;
    };
    access.exec = &exec;
    access.log = &log;
  }
  std::string At(const std::string& path) const { return root.path() + path; }
  std::string Read(const std::string& path) const {
    auto text = util::ReadFile(At(path));
    return text.ok() ? text.value() : "";
  }
  InitParams Saved() const {
    auto text = util::ReadFile(At(kParamsFile));
    EXPECT_TRUE(text.ok());
    auto p = DecodeParams(text.ok() ? text.value() : "");
    EXPECT_TRUE(p.ok());
    return p.ok() ? p.value() : InitParams{};
  }

  testing::TempDir root;
  std::vector<Interface> interfaces = {
      {"eth0", true, false, {Ip("203.0.113.7"), Ip("10.0.0.7")}}};
  Result<std::vector<ChainCert>> chain = MakeError("no chain scripted");
  std::vector<std::string> fetched;
  NoExec exec;
  std::ostringstream log;
  HostAccess access;
};

// The SHA-256 fingerprint openssl shows, "AB:CD:…".
std::string Fingerprint(const std::string& pem) {
  const std::string file = ::testing::TempDir() + "/fingerprint.pem";
  EXPECT_EQ(util::WriteFileAtomic(file, pem, 0600), nullptr);
  sys::SpawnProcessRunner runner;
  ProcessResult r = runner.Run(
      {{"openssl", "x509", "-in", file, "-noout", "-fingerprint", "-sha256"},
       "",
       ""});
  EXPECT_TRUE(r.ok()) << r.err;
  const std::string line = util::TrimSpace(r.out);
  return line.substr(line.find('=') + 1);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

vci::Agent RegisteredAgent(Box& box, testing::FakeSeams& f,
                           const std::string& name) {
  auto client = box.Client(f);
  vci::AgentGetRequest request;
  request.set_name(name);
  vci::AgentGetResponse response;
  auto context = client->Context();
  EXPECT_TRUE(
      client->CI().Agents().Get(context.get(), request, &response).ok());
  EXPECT_EQ(response.status().code(), "0") << response.status().message();
  return response.agent();
}

TEST(CiInitTest, SelfSignedMasterIsRegisteredAndSaved) {
  Box box;
  testing::FakeSeams f;
  f.environ.values["TMPDIR"] = f.home.path();
  box.LogIn(f);
  Host host;
  InitOptions options;
  options.CertSource = "SelfSigned";
  // The installation run follows the saved parameters, on the same host.
  std::vector<std::string> installed;
  host.access.install = [&](Seams&, const HostAccess& on, DebianGeneric&,
                            const InitParams& params, const InitOptions&) {
    EXPECT_EQ(on.root, host.root.path());
    EXPECT_EQ(EncodeParams(params), host.Read(kParamsFile));
    installed.push_back(params.Name);
  };
  ASSERT_EQ(f.RunToExit([&] { Init(f.seams(), host.access, options); }), -1)
      << f.Out();
  EXPECT_EQ(installed, std::vector<std::string>{"master"});

  const InitParams p = host.Saved();
  EXPECT_EQ(p.Name, "master");
  EXPECT_EQ(p.Role, kRoleMaster);
  EXPECT_EQ(p.JenkinsURL, "https://203.0.113.7");
  EXPECT_EQ(p.Certificate.Source, 1);
  EXPECT_EQ(p.Certificate.CommonName, "jenkins.velmora.local");
  EXPECT_EQ(p.Env, "onebox");
  EXPECT_EQ(p.Namespace, "onebox");
  EXPECT_EQ(p.KeyStorePassword, "changeit");
  EXPECT_EQ(p.JenkinsVersion, kDefaultJenkinsVersion);
  EXPECT_EQ(p.SaltbaseVersion, kDefaultSaltbaseVersion);
  EXPECT_EQ(p.SaltUser, "root");
  EXPECT_EQ(p.SSHUser, "jenkins");
  EXPECT_EQ(p.SSHPort, 22);
  EXPECT_EQ(p.JNLPPort, 50050);
  ASSERT_EQ(p.Ports.size(), 3u);
  EXPECT_EQ(p.Ports[1].PortRange, "3443");
  EXPECT_EQ(p.AgentUsername, "ci-master");
  EXPECT_EQ(p.AgentPassword, "Bearer." + p.JenkinsToken);
  EXPECT_EQ(p.JenkinsUsername, "ci-master");
  EXPECT_EQ(p.CredentialUUID.size(), 36u);
  EXPECT_EQ(p.CredentialUUID[14], '4');
  EXPECT_EQ(p.TeamUrl, "http://" + box.conduit_host());
  EXPECT_EQ(p.GitHostname, "127.0.0.1");
  EXPECT_EQ(p.SSHAuthorizedPublicKey.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(p.SSHPublicKey.rfind("ssh-rsa ", 0), 0u);
  EXPECT_EQ(p.SSHPrivateKey.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(p.DockerRepos.size(), 1u);
  // Derived from the onebox's public base, a name that never resolves.
  EXPECT_EQ(p.DockerRepos[0].Url, "http://docker.onebox.test");
  EXPECT_EQ(util::Base64Decode(p.DockerRepos[0].Auth).value_or(""),
            "onebox.ci-master:bearer:" + p.JenkinsToken);
  EXPECT_EQ(p.MavenRepo.Url, "maven.onebox.test");
  EXPECT_EQ(p.MavenRepo.Password, "bearer:" + p.JenkinsToken);
  EXPECT_EQ(p.Metadata.team_id, "onebox");

  EXPECT_EQ(ModeOf(host.At(kParamsFile)), 0600u);
  EXPECT_EQ(ModeOf(host.At(kJenkinsDir)), 0755u);
  const std::string ca = host.At(CACertFile(*f.seams().environ));
  EXPECT_EQ(ModeOf(ca), 0644u);
  EXPECT_EQ(ModeOf(host.At(CAKeyFile(*f.seams().environ))), 0600u);
  EXPECT_FALSE(std::filesystem::exists(host.At("/tmp/app")));

  const vci::Agent agent = RegisteredAgent(box, f, "master");
  EXPECT_EQ(agent.role(), kRoleMaster);
  EXPECT_EQ(agent.external_ip(), "203.0.113.7");
  EXPECT_EQ(agent.internal_ip(), "10.0.0.7");
  EXPECT_EQ(agent.jenkins_url(), "https://203.0.113.7");
  EXPECT_EQ(agent.ca_cert(), util::ReadFile(ca).value());
  EXPECT_EQ(agent.git_ssh_public_key(), p.SSHPublicKey);
  EXPECT_TRUE(box.ConduitAccepts(p.JenkinsToken));
  EXPECT_FALSE(box.ConduitAccepts("api-" + std::string(28, 'x')));
  EXPECT_TRUE(host.exec.ran.empty());
  EXPECT_TRUE(host.fetched.empty());
}

TEST(CiInitTest, WrongCaseCertSourceAsksAndLetsEncryptReadsTheDomain) {
  Box box;
  testing::FakeSeams f;
  f.environ.values["TMPDIR"] = f.home.path();
  box.LogIn(f);
  // Answers that are no e-mail address are refused as they are typed, and
  // shown escaped: a byte of another encoding, a terminal control
  // sequence, no domain, too long.
  f.SetInput(
      "1\nci.example.com\nyes\nops\xff@example.com\n"
      "\x1b[2J@example.com\nops@\nops@example.com" +
      std::string(260, 'm') + "\nops@example.com\n");
  f.environ.values["VELMORA_ACME_HTTP01_LISTEN"] = "127.0.0.1:0";
  Host host;
  host.interfaces = {};  // no address at all
  f.http.Expect(nullptr, HttpResponse{MakeError("offline"), 0, ""});
  InitOptions options;
  options.CertSource = "letsencrypt";
  ASSERT_EQ(f.RunToExit([&] { Init(f.seams(), host.access, options); }), -1)
      << f.Out();
  EXPECT_TRUE(f.Printed(kCertRequired));
  EXPECT_TRUE(f.Printed("[1] Issue SSL certificate from Let's Encrypt"));
  EXPECT_TRUE(f.Printed("[2] Generate self signed certificate"));
  EXPECT_TRUE(
      f.Printed("Now set A record for domain ci.example.com to ip:  . Done?"));
  EXPECT_TRUE(
      f.Printed("\"ops\\xff@example.com\" is not an e-mail address: "
                "it is not UTF-8 text."))
      << f.Out();
  EXPECT_TRUE(f.Printed("\"\\x1b[2J@example.com\" is not an e-mail address"));
  EXPECT_TRUE(f.Printed("\"ops@\" is not an e-mail address: its domain"));
  EXPECT_TRUE(f.Printed("it is longer than 254 bytes"));
  EXPECT_EQ(f.Out().find('\x1b'), std::string::npos);
  EXPECT_EQ(f.Out().find('\xff'), std::string::npos);
  const InitParams p = host.Saved();
  EXPECT_EQ(p.Certificate.Source, 0);
  EXPECT_EQ(p.Certificate.CommonName, "ci.example.com");
  EXPECT_EQ(p.Certificate.Email, "ops@example.com");
  EXPECT_EQ(p.JenkinsURL, "https://ci.example.com");
  // No private CA for Let's Encrypt; a host without IPv4 registers with
  // empty addresses.
  EXPECT_FALSE(util::ReadFile(host.At(CACertFile(*f.seams().environ))).ok());
  const vci::Agent agent = RegisteredAgent(box, f, "master");
  EXPECT_EQ(agent.external_ip(), "");
  EXPECT_EQ(agent.internal_ip(), "");
  EXPECT_EQ(agent.ca_cert(), "");
}

// What would fail after the host was changed is found first: nothing is
// registered or written, and the message names the setting.
TEST(CiInitTest, PreflightNamesTheSettingAndChangesNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string input;
    std::string message;
  };
  // A port of the loopback address that is taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size),
            0);
  const std::string busy =
      "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::vector<Case> cases = {
      {"stock salt checksum",
       {{"VELMORA_CI_SALT_SHA1", ""}},
       "",
       "VELMORA_CI_SALT_SHA1 must be the published SHA-1 of the ci-salt "
       "bundle (40 hexadecimal digits); it is empty"},
      {"bad jenkins checksum",
       {{"VELMORA_CI_JENKINS_SHA1", "\x1b[2Jnope"}},
       "",
       "VELMORA_CI_JENKINS_SHA1 must be the published SHA-1 of the "
       "jenkins-server bundle (40 hexadecimal digits); it is "
       "\"\\x1b[2Jnope\""},
      {"responder port taken",
       {{"VELMORA_ACME_HTTP01_LISTEN", busy}},
       "1\nci.example.com\nyes\nops@example.com\n",
       "cannot listen on " + busy + " (setting VELMORA_ACME_HTTP01_LISTEN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    testing::FakeSeams f;
    f.environ.values["TMPDIR"] = f.home.path();
    box.LogIn(f);
    for (const auto& [name, value] : c.settings) f.environ.values[name] = value;
    f.SetInput(c.input);
    Host host;
    EXPECT_EQ(f.RunToExit([&] { Init(f.seams(), host.access, {}); }), 1);
    EXPECT_TRUE(f.Printed(c.message)) << f.Out();
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(host.root.path(), ec));
    auto client = box.Client(f);
    vci::AgentGetRequest request;
    request.set_name("master");
    vci::AgentGetResponse response;
    auto context = client->Context();
    ASSERT_TRUE(
        client->CI().Agents().Get(context.get(), request, &response).ok());
    EXPECT_NE(response.status().code(), "0");
  }
  ::close(taken);
}

TEST(CiInitTest, AnotherProviderStopsWithoutTouchingTheHost) {
  Box box("gitlab=https://ci.example.com");
  testing::FakeSeams f;
  box.LogIn(f);
  Host host;
  EXPECT_EQ(f.RunToExit([&] { Init(f.seams(), host.access, {}); }), 1);
  EXPECT_TRUE(
      f.Printed("Your team is using ci services provided by gitlab. "
                "You can't use Jenkins at the same time."));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(host.root.path(), ec));
}

TEST(CiInitTest, AgentOfAPubliclyTrustedServerIsNotAsked) {
  Box box("jenkins=https://Jenkins.Example.com:443/ci/");
  testing::FakeSeams f;
  f.environ.values["TMPDIR"] = f.home.path();
  box.LogIn(f);
  Host host;
  auto ca = CreateCA("root.example.test");
  ASSERT_TRUE(ca.ok());
  const std::string roots = f.home.path() + "/roots.pem";
  ASSERT_EQ(util::WriteFileAtomic(roots, ca->cert_pem, 0644), nullptr);
  f.environ.values["SSL_CERT_FILE"] = roots;
  host.chain = DescribePem(ca->cert_pem);
  ASSERT_EQ(f.RunToExit([&] { Init(f.seams(), host.access, {}); }), -1)
      << f.Out();
  EXPECT_EQ(host.fetched,
            std::vector<std::string>{"https://jenkins.example.com/ci/"});
  const InitParams p = host.Saved();
  EXPECT_EQ(p.Role, kRoleAgent);
  EXPECT_EQ(p.Name.rfind("build1-", 0), 0u);
  EXPECT_EQ(p.Name.size(), 13u);
  EXPECT_EQ(p.Certificate.Source, 0);
  EXPECT_EQ(p.Certificate.CommonName, "root.example.test");
  EXPECT_EQ(p.JenkinsURL, "https://jenkins.example.com/ci/");
  EXPECT_FALSE(f.Printed(kImportQuestion));
  EXPECT_FALSE(util::ReadFile(host.At(CertFile(p))).ok());
  const vci::Agent agent = RegisteredAgent(box, f, p.Name);
  EXPECT_EQ(agent.role(), kRoleAgent);
  EXPECT_EQ(agent.jenkins_url(), "");
  EXPECT_EQ(agent.ca_cert(), "");
  EXPECT_TRUE(box.ConduitAccepts(p.JenkinsToken));
}

TEST(CiInitTest, AgentOfASelfSignedServerShowsTheChainThenAsks) {
  auto ca = CreateCA("jenkins.internal");
  ASSERT_TRUE(ca.ok());
  for (const std::string answer : {"no", "yes"}) {
    SCOPED_TRACE(answer);
    Box box("jenkins=https://10.1.1.1:8443");
    testing::FakeSeams f;
    f.environ.values["TMPDIR"] = f.home.path();
    f.environ.values["SSL_CERT_FILE"] = "/dev/null";  // trusts nothing
    box.LogIn(f);
    f.seams().stdin_is_terminal = true;
    f.SetInput(answer + "\n");
    Host host;
    host.chain = DescribePem(ca->cert_pem);
    const int status = f.RunToExit([&] { Init(f.seams(), host.access, {}); });
    EXPECT_TRUE(f.Printed("SHA-256 Fingerprint: " + Fingerprint(ca->cert_pem)))
        << f.Out();
    EXPECT_TRUE(
        f.Printed("It seems that jenkins server https://10.1.1.1:8443 "
                  "is using a self signed certificate shown below:"));
    EXPECT_TRUE(f.Printed(ca->cert_pem + "Common Name: jenkins.internal\n"
                                         "IP(s): 127.0.0.1\nValid between: "));
    EXPECT_TRUE(f.Printed(kTrustedRequired));
    const std::string saved =
        host.At("/srv/jenkins/certificates/jenkins.internal.crt");
    if (answer == "no") {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(f.Printed(kUntrustedRefused));
      EXPECT_FALSE(util::ReadFile(saved).ok());
      EXPECT_FALSE(util::ReadFile(host.At(kParamsFile)).ok());
    } else {
      ASSERT_EQ(status, -1) << f.Out();
      EXPECT_EQ(util::ReadFile(saved).value(), ca->cert_pem);
      EXPECT_EQ(ModeOf(saved), 0644u);
      EXPECT_EQ(host.Saved().Certificate.Source, 1);
    }
  }
}

// With no terminal to ask, closed or piped standard input trusts nothing:
// only the fingerprint the operator gives does.
TEST(CiInitTest, AgentWithoutATerminalTrustsOnlyTheGivenFingerprint) {
  auto ca = CreateCA("jenkins.internal");
  ASSERT_TRUE(ca.ok());
  const std::string own = Fingerprint(ca->cert_pem);
  struct Case {
    std::string name;
    std::string input;
    std::string fingerprint;
    bool trusted;
    std::string message;
  };
  std::string lower = own;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  const std::vector<Case> cases = {
      {"closed", "", "", false, "run again with --trust-fingerprint"},
      {"piped yes", "yes\n", "", false, "run again with --trust-fingerprint"},
      {"another", "", std::string(64, 'A'), false,
       "has the SHA-256 fingerprint " + own +
           ", not the one given by --trust-fingerprint"},
      {"its own", "", lower, true, "Trusted: its fingerprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box("jenkins=https://10.1.1.1:8443");
    testing::FakeSeams f;
    f.environ.values["TMPDIR"] = f.home.path();
    f.environ.values["SSL_CERT_FILE"] = "/dev/null";
    box.LogIn(f);
    f.SetInput(c.input);
    Host host;
    host.chain = DescribePem(ca->cert_pem);
    InitOptions options;
    options.TrustFingerprint = c.fingerprint;
    const int status =
        f.RunToExit([&] { Init(f.seams(), host.access, options); });
    EXPECT_TRUE(f.Printed(c.message)) << f.Out();
    EXPECT_EQ(status, c.trusted ? -1 : 1) << f.Out();
    EXPECT_EQ(util::ReadFile(host.At(kParamsFile)).ok(), c.trusted);
  }
}

TEST(CiInitTest, ServerCertificateNamesThatAreNotFileNamesAreRefused) {
  auto ca = CreateCA("../../etc/cron.d/evil");
  ASSERT_TRUE(ca.ok());
  Box box("jenkins=https://10.1.1.1");
  testing::FakeSeams f;
  box.LogIn(f);
  Host host;
  host.chain = DescribePem(ca->cert_pem);
  EXPECT_EQ(f.RunToExit([&] { Init(f.seams(), host.access, {}); }), 1);
  EXPECT_TRUE(f.Printed("cannot be used as a file name"));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(host.root.path(), ec));
}

TEST(OneboxAgentsTest, RegistrationsListReplaceAndDeleteWithTheirTokens) {
  Box box;
  testing::FakeSeams f;
  box.LogIn(f);
  auto client = box.Client(f);
  auto create = [&](const std::string& name, const std::string& role) {
    vci::AgentCreateRequest request;
    request.set_name(name);
    request.set_role(role);
    request.set_ssh_port(22);
    vci::AgentCreateResponse response;
    auto context = client->Context();
    EXPECT_TRUE(
        client->CI().Agents().Create(context.get(), request, &response).ok());
    return response;
  };
  const struct {
    const char* name;
    const char* role;
  } refused[] = {{"", kRoleAgent},
                 {"../x", kRoleAgent},
                 {"a b", kRoleAgent},
                 {"build1", "jenkins-boss"}};
  for (const auto& r : refused) {
    EXPECT_EQ(create(r.name, r.role).status().code(), "3") << r.name;
  }
  const auto first = create("build1-abcdef", kRoleAgent);
  ASSERT_EQ(first.status().code(), "0") << first.status().message();
  const auto second = create("build1-abcdef", kRoleAgent);
  ASSERT_EQ(second.status().code(), "0");
  EXPECT_EQ(second.git_user().phid(), first.git_user().phid());
  EXPECT_NE(second.git_user().token(), first.git_user().token());
  EXPECT_EQ(second.ssh_authorized_public_key(),
            first.ssh_authorized_public_key());
  EXPECT_TRUE(box.ConduitAccepts(first.git_user().token()));

  vci::AgentListResponse listed;
  {
    auto context = client->Context();
    ASSERT_TRUE(client->CI().Agents().List(context.get(), {}, &listed).ok());
  }
  ASSERT_EQ(listed.agents_size(), 1);
  EXPECT_EQ(listed.agents(0).name(), "build1-abcdef");
  EXPECT_EQ(listed.agents(0).ssh_port(), 22);

  for (const char* expected : {"0", "5"}) {
    vci::AgentDeleteRequest request;
    request.set_name("build1-abcdef");
    ::velmora::dtypes::VoidResponse response;
    auto context = client->Context();
    ASSERT_TRUE(
        client->CI().Agents().Delete(context.get(), request, &response).ok());
    EXPECT_EQ(response.status().code(), expected);
  }
  EXPECT_FALSE(box.ConduitAccepts(first.git_user().token()));
  EXPECT_FALSE(box.ConduitAccepts(second.git_user().token()));

  // A team without a CI server answers with another status text.
  vci::ServerInfoResponse info;
  auto context = client->Context();
  ASSERT_TRUE(
      client->CI().Metadata().ServerInfo(context.get(), {}, &info).ok());
  EXPECT_EQ(info.status().status(), "NOT_FOUND");
  EXPECT_EQ(info.provider(), "");
}

TEST(OneboxAgentsTest, CallsWithoutAValidTokenAreRefused) {
  Box box;
  testing::FakeSeams f;
  box.LogIn(f);
  f.WriteStore(
      util::ReadFile(f.StorePath())
          .value()
          .replace(util::ReadFile(f.StorePath()).value().find(box.token()),
                   box.token().size(), "api-" + std::string(28, 'z')));
  auto client = box.Client(f);
  vci::AgentCreateRequest request;
  request.set_name("master");
  request.set_role(kRoleMaster);
  vci::AgentCreateResponse response;
  auto context = client->Context();
  ASSERT_TRUE(
      client->CI().Agents().Create(context.get(), request, &response).ok());
  EXPECT_EQ(response.status().status(), "UNAUTHORIZED");
  EXPECT_FALSE(response.has_git_user());
}

TEST(CanonicalURLTest, Forms) {
  const struct {
    const char* in;
    const char* out;  // nullptr: an error
  } cases[] = {
      {"https://Jenkins.Example.COM/", "https://jenkins.example.com/"},
      {"HTTPS://ci.example.com:443", "https://ci.example.com"},
      {"https://ci.example.com:8443/x?y#z",
       "https://ci.example.com:8443/x?y#z"},
      {"http://ci.example.com:80/", "http://ci.example.com/"},
      {"ftp://ci.example.com", nullptr},
      {"ci.example.com", nullptr},
      {"https://", nullptr},
      {"https://user:pw@ci.example.com", nullptr},
      {"https://ci.example.com/a b", nullptr},
  };
  for (const auto& c : cases) {
    auto out = CanonicalURL(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(out.ok()) << c.in;
    } else {
      ASSERT_TRUE(out.ok()) << c.in;
      EXPECT_EQ(out.value(), c.out);
    }
  }
}

TEST(KeysTest, SshKeyPairIsReadBySshKeygen) {
  auto keys = GenerateSSHKeyPair();
  ASSERT_TRUE(keys.ok());
  testing::TempDir dir;
  const std::string key = dir.path() + "/id_rsa";
  ASSERT_EQ(util::WriteFileAtomic(key, keys->private_pem, 0600), nullptr);
  sys::SpawnProcessRunner runner;
  ProcessResult derived = runner.Run({{"ssh-keygen", "-y", "-f", key}, "", ""});
  ASSERT_TRUE(derived.ok()) << derived.err;
  EXPECT_EQ(derived.out, keys->public_line + "\n");
  ProcessResult bits = runner.Run(
      {{"ssh-keygen", "-l", "-f", "/dev/stdin"}, "", keys->public_line});
  ASSERT_TRUE(bits.ok()) << bits.err;
  EXPECT_EQ(bits.out.rfind("2048 SHA256:", 0), 0u) << bits.out;
}

TEST(KeysTest, CaIsACertificateAuthorityForOpenssl) {
  auto ca = CreateCA("velmora-ci-ca.local");
  ASSERT_TRUE(ca.ok());
  testing::TempDir dir;
  const std::string cert = dir.path() + "/ca.crt";
  ASSERT_EQ(util::WriteFileAtomic(cert, ca->cert_pem, 0644), nullptr);
  sys::SpawnProcessRunner runner;
  ProcessResult text =
      runner.Run({{"openssl", "x509", "-in", cert, "-noout", "-text"}, "", ""});
  ASSERT_TRUE(text.ok()) << text.err;
  for (const char* part :
       {"Subject: CN = velmora-ci-ca.local", "CA:TRUE, pathlen:2",
        "IP Address:127.0.0.1", "Certificate Sign"}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part;
  }
  ProcessResult verify =
      runner.Run({{"openssl", "verify", "-CAfile", cert, cert}, "", ""});
  EXPECT_TRUE(verify.ok()) << verify.out << verify.err;
  ProcessResult key =
      runner.Run({{"openssl", "rsa", "-check", "-noout"}, "", ca->key_pem});
  EXPECT_TRUE(key.ok()) << key.err;
  auto chain = DescribePem(ca->cert_pem);
  ASSERT_TRUE(chain.ok());
  // Ten years of validity.
  EXPECT_EQ(std::stoi(chain->front().not_after.substr(0, 4)) -
                std::stoi(chain->front().not_before.substr(0, 4)),
            10);
}

// A TLS server on 127.0.0.1 presenting `cert` and `key`.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key)
      : server_(cert.c_str(), key.c_str()) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("jenkins", "text/plain");
    });
    server_.Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    server_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // No readiness call in this httplib: wait for the listen loop.
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(FetchChainTest, ReadsTheChainOfALoopbackServer) {
  auto ca = CreateCA("loopback-jenkins");
  ASSERT_TRUE(ca.ok());
  testing::TempDir dir;
  ASSERT_EQ(util::WriteFileAtomic(dir.path() + "/c.pem", ca->cert_pem, 0644),
            nullptr);
  ASSERT_EQ(util::WriteFileAtomic(dir.path() + "/k.pem", ca->key_pem, 0600),
            nullptr);
  TlsServer server(dir.path() + "/c.pem", dir.path() + "/k.pem");
  auto chain =
      FetchChain("https://127.0.0.1:" + std::to_string(server.port()) + "/",
                 std::chrono::seconds(10));
  ASSERT_TRUE(chain.ok()) << ErrorText(chain.error());
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ(chain->front().common_name, "loopback-jenkins");
  EXPECT_EQ(chain->front().pem, ca->cert_pem);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  // Redirects are followed over TLS only, and not for ever.
  auto moved = FetchChain(base + "/old", std::chrono::seconds(10));
  ASSERT_TRUE(moved.ok()) << ErrorText(moved.error());
  EXPECT_EQ(moved->front().common_name, "loopback-jenkins");
  for (const char* path : {"/loop", "/plain"}) {
    auto refused = FetchChain(base + path, std::chrono::seconds(10));
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_NE(ErrorText(refused.error()).find(base + path), std::string::npos);
  }
  testing::MapEnviron trusting;
  trusting.values["SSL_CERT_FILE"] = dir.path() + "/c.pem";
  EXPECT_TRUE(ChainTrusted(trusting, chain.value()));
  testing::MapEnviron nothing;
  nothing.values["SSL_CERT_FILE"] = "/dev/null";
  EXPECT_FALSE(ChainTrusted(nothing, chain.value()));
}

TEST(FetchChainTest, SilentServerAndClosedPortEndWithAnErrorNamingThem) {
  // A listener that never answers the handshake.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto hung = FetchChain(silent, std::chrono::milliseconds(200));
  ASSERT_FALSE(hung.ok());
  EXPECT_NE(ErrorText(hung.error()).find(silent), std::string::npos);
  ::close(fd);
  auto closed = FetchChain(silent, std::chrono::seconds(5));
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(ErrorText(closed.error()).find(silent), std::string::npos);
  EXPECT_FALSE(FetchChain("http://127.0.0.1:1", std::chrono::seconds(1)).ok());
}

}  // namespace
}  // namespace quorin::ci

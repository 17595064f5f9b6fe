/*
 * Runs Client against real gRPC servers on loopback, and PlanDial and ClientFor without a server.
 * ClientTest starts one health service on a plaintext and a TLS port; RecordingHealth keeps what
 * the last call carried, and the tests compare that with the credential and user agent set in
 * ClientOption. Environment values, such as the certificate file or folder and the call timeout,
 * are put into the fake environment before Client::New receives it. The deadline test talks to
 * servers that never answer or are gone, and the ClientFor tests replace the channel factory with
 * one that fails the test when used.
 */
#include "quorin/platform/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "onebox/tls.h"
#include "quorin/sys/real_seams.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "support/hashed_roots.h"
#include "support/silent_server.h"

namespace quorin::platform {
namespace {

// A health service that remembers what each call carried.
class RecordingHealth final : public velmora::health::Health::Service {
 public:
  ::grpc::Status Status(::grpc::ServerContext* context,
                        const velmora::dtypes::VoidRequest*,
                        velmora::health::StatusResponse* response) override {
    std::lock_guard guard(lock);
    // Emptied at the start of each call, so the list describes the latest call alone. It is a list
    // and not one string so that a credential sent twice shows as two entries instead of
    // overwriting itself.
    authorizations.clear();
    // The metadata values are views without a terminating NUL, valid only during the call, so each
    // is copied by pointer and length.
    for (const auto& [key, value] : context->client_metadata()) {
      if (key == "authorization")
        authorizations.emplace_back(value.data(), value.size());
      if (key == "user-agent") user_agent.assign(value.data(), value.size());
    }
    response->mutable_status()->set_code("0");
    response->mutable_metadata()->set_env("onebox");
    return ::grpc::Status::OK;
  }
  // Guards the two fields below: gRPC runs the handler on its own threads while the test body
  // reads them from another.
  std::mutex lock;
  std::vector<std::string> authorizations;
  std::string user_agent;
};

class ClientTest : public ::testing::Test {
 protected:
  // Brings up the server before each test. A failed ASSERT here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    std::string error;
    auto tls = onebox::LoadOrCreateTls(dir_.path(), &error);
    ASSERT_TRUE(tls) << error;
    ca_path_ = tls->ca_cert_path;
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back(
        {tls->server_key_pem, tls->server_cert_pem});
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; the number is written to plain_port_ when the
    // server starts, so neither port may be read before BuildAndStart returns.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &plain_port_);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl),
                             &tls_port_);
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    // The default for each test: clients trust the authority that issued the server's certificate.
    // Tests about trust change or erase this value before they connect.
    f_.environ.values["SSL_CERT_FILE"] = ca_path_;
  }
  void TearDown() override {
    // Null when SetUp failed before the server was started.
    if (server_) server_->Shutdown();
  }

  // Reports a failed construction with its error text and returns null, so callers must ASSERT on
  // the pointer before using it.
  std::unique_ptr<Client> Connect(const ClientOption& option) {
    auto client = Client::New(channels_, f_.environ, option);
    EXPECT_TRUE(client.ok()) << ErrorText(client.error());
    return client.ok() ? std::move(client).value() : nullptr;
  }

  ::grpc::Status CallHealth(Client& client) {
    velmora::health::StatusResponse response;
    // A gRPC client context serves one call only, so each call takes a new one from the client.
    auto context = client.Context();
    return client.Health().Status(context.get(), {}, &response);
  }

  testing::TempDir dir_;
  testing::FakeSeams f_;
  sys::GrpcChannelFactory channels_;
  RecordingHealth health_;
  // Declared after health_ and so destroyed before it: the server holds a plain pointer to the
  // registered service, which must outlive it.
  std::unique_ptr<grpc::Server> server_;
  std::string ca_path_;
  int plain_port_ = 0;
  int tls_port_ = 0;
};

TEST_F(ClientTest, EveryCallCarriesExactlyOneCredentialOnBothTransports) {
  struct Case {
    std::string endpoint;
    std::function<void(ClientOption&)> auth;
    std::string want;
  };
  const std::string plain = "127.0.0.1:" + std::to_string(plain_port_);
  const std::string tls = "127.0.0.1:" + std::to_string(tls_port_);
  // The last case spells out the encoded form: "YWNtZS5hbm46cHc=" is Base64 for "acme.ann:pw",
  // that is context, dot, user, colon, password. The second case uses BasicEncode for its
  // expectation and covers an empty password.
  const Case cases[] = {
      {"http://" + plain,
       [](ClientOption& o) { o.BearerAuth("acme", "t0k/+"); },
       "Bearer acme:t0k/+"},
      {plain, [](ClientOption& o) { o.BasicAuth("acme", "ann", ""); },
       "Basic " + BasicEncode("acme", "ann", "")},
      {"https://" + tls,
       [](ClientOption& o) { o.BearerAuth("acme", "secret"); },
       "Bearer acme:secret"},
      {"https://" + tls,
       [](ClientOption& o) { o.BasicAuth("acme", "ann", "pw"); },
       "Basic YWNtZS5hbm46cHc="},
  };
  for (const auto& c : cases) {
    ClientOption option;
    option.Endpoint = c.endpoint;
    c.auth(option);
    option.UserAgent("quorin/0.11.0");
    auto client = Connect(option);
    ASSERT_TRUE(client);
    // The second call on the same client shows that the credential is neither lost nor added again
    // after the first.
    for (int call = 0; call < 2; ++call) {
      ::grpc::Status status = CallHealth(*client);
      ASSERT_TRUE(status.ok()) << c.endpoint << ": " << status.error_message();
      // Released at the end of each pass. The handler takes the same lock, so holding it across
      // the next CallHealth would block that call.
      std::lock_guard guard(health_.lock);
      EXPECT_EQ(health_.authorizations, std::vector<std::string>{c.want})
          << c.endpoint;
      // gRPC appends its own product text to the configured user agent, so only the start is
      // compared; rfind with position 0 matches at the beginning or not at all.
      EXPECT_EQ(health_.user_agent.rfind("quorin/0.11.0 ", 0), 0u)
          << health_.user_agent;
    }
  }
}

TEST_F(ClientTest, TLSRefusesAServerItDoesNotTrust) {
  f_.environ.values["SSL_CERT_FILE"] = "/nonexistent";
  ClientOption option;
  option.Endpoint = "https://127.0.0.1:" + std::to_string(tls_port_);
  auto client = Connect(option);
  // An unusable certificate file does not stop the client from being made; the refusal appears
  // when the call is tried.
  ASSERT_TRUE(client);
  EXPECT_FALSE(CallHealth(*client).ok());

  // Plaintext against the TLS port fails too: no silent downgrade.
  option.Endpoint = "http://127.0.0.1:" + std::to_string(tls_port_);
  // The good root is restored so that missing trust cannot be the reason the next call fails; only
  // the transport is wrong.
  f_.environ.values["SSL_CERT_FILE"] = ca_path_;
  auto plain = Connect(option);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(CallHealth(*plain).ok());
}

// Without SSL_CERT_FILE the roots come from the hashed folder; a server no
// root vouches for gets no call, so never sees the credential.
TEST_F(ClientTest, TLSTrustsTheHashedFolderAndSendsNothingToAStranger) {
  Result<std::string> ca = util::ReadFile(ca_path_);
  ASSERT_TRUE(ca.ok());
  testing::TempDir trusting, empty;
  ASSERT_TRUE(testing::AddHashedRoot(trusting.path(), ca.value()));
  // Removed so that the folder named by SSL_CERT_DIR is the source of the roots.
  f_.environ.values.erase("SSL_CERT_FILE");
  ClientOption option;
  option.Endpoint = "https://127.0.0.1:" + std::to_string(tls_port_);
  option.BearerAuth("acme", "secret");

  f_.environ.values["SSL_CERT_DIR"] = trusting.path();
  auto client = Connect(option);
  ASSERT_TRUE(client);
  ::grpc::Status status = CallHealth(*client);
  ASSERT_TRUE(status.ok()) << status.error_message();
  {
    // The inner block gives the lock back before the next client calls.
    std::lock_guard guard(health_.lock);
    EXPECT_EQ(health_.authorizations,
              std::vector<std::string>{"Bearer acme:secret"});
    // Emptied by hand because the handler clears the list only when a call arrives. Without this
    // the entry of the successful call would remain and the final check would fail.
    health_.authorizations.clear();
  }

  // Same server, endpoint and token as before; only the folder of roots differs, so the refusal
  // can come from nothing else.
  f_.environ.values["SSL_CERT_DIR"] = empty.path();
  auto stranger = Connect(option);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(CallHealth(*stranger).ok());
  std::lock_guard guard(health_.lock);
  EXPECT_TRUE(health_.authorizations.empty());
}

// Every call has a deadline; a server that is silent or absent ends the
// call with an error that names it.
TEST(ClientDeadlineTest, SilentOrAbsentServersEndTheCallNamingThem) {
  // Stays alive for the whole loop, since the first case needs its port to keep accepting without
  // an answer.
  testing::SilentServer silent;
  std::string absent;
  {
    testing::SilentServer closed;  // its port is free again once it closes
    absent = closed.Address();
  }
  struct Case {
    std::string address;
    grpc::StatusCode code;
    std::string says;
  };
  const Case cases[] = {
      {silent.Address(), grpc::StatusCode::DEADLINE_EXCEEDED,
       "(the API server " + silent.Address() +
           " did not answer within 300 ms)"},
      {absent, grpc::StatusCode::UNAVAILABLE,
       "(the API server " + absent + " cannot be reached)"},
  };
  for (const Case& c : cases) {
    testing::FakeSeams f;
    // Keeps the silent case short, and is the figure expected in its message: "300" becomes
    // "within 300 ms".
    f.environ.values["VELMORA_GRPC_CALL_TIMEOUT_MS"] = "300";
    sys::GrpcChannelFactory channels;
    ClientOption option;
    option.Endpoint = "http://" + c.address;
    option.BearerAuth("acme", "tok");
    auto client = Client::New(channels, f.environ, option);
    ASSERT_TRUE(client.ok());
    velmora::health::StatusResponse response;
    auto context = client.value()->Context();
    grpc::Status status =
        client.value()->Health().Status(context.get(), {}, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // CallError turns the raw gRPC status into the text a user sees, which must name the server's
    // address.
    Error err = client.value()->CallError(status);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find(c.says), std::string::npos) << err->Text();
    // The token given to BearerAuth above must not show up in the message.
    EXPECT_EQ(err->Text().find("tok"), std::string::npos) << err->Text();
  }
}

TEST(DialPlanTest, SchemeDecidesTransport) {
  struct Case {
    const char* endpoint;
    bool ok;
    const char* target;
    bool tls;
    const char* server_name;
  };
  const Case cases[] = {
      {"https://api.example.test:3443", true, "api.example.test:3443", true,
       "api.example.test"},
      {"http://api.example.test:3443", true, "api.example.test:3443", false,
       ""},
      {"api.example.test:3443", true, "api.example.test:3443", false, ""},
      {"https://[::1]:3443", true, "[::1]:3443", true, "::1"},
      {"https://api.example.test", false, "", false, ""},
  };
  for (const auto& c : cases) {
    auto plan = PlanDial(c.endpoint);
    ASSERT_EQ(plan.ok(), c.ok) << c.endpoint;
    // A refused endpoint has no plan to look into; the remaining columns of such a case are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(plan->target, c.target);
    EXPECT_EQ(plan->tls, c.tls);
    EXPECT_EQ(plan->server_name, c.server_name);
  }
}

// Dialling when the login store has no current login is a bug.
class NoDialChannels : public ChannelFactory {
 public:
  std::shared_ptr<grpc::Channel> Create(
      const std::string& target,
      const std::shared_ptr<grpc::ChannelCredentials>&,
      const grpc::ChannelArguments&) override {
    ADD_FAILURE() << "dialled " << target;
    return nullptr;
  }
};

TEST(ClientForTest, NoLoginMeansTheAuthenticationErrorWithoutDialling) {
  testing::FakeSeams f;
  NoDialChannels channels;
  f.seams().channels = &channels;
  // A readable store with no current context and no logins, as opposed to the absent store in the
  // next test.
  f.WriteStore(R"({"context":"","auths":[]})");
  auto client = ClientFor(f.seams());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error()->Text(),
            "Command requires authentication, please run `quorin login`");
  f.seams().env = "prod";
  // ClientOrDie meets the same error, but prints it and exits with status 1; RunToExit hands that
  // status back to the test.
  EXPECT_EQ(f.RunToExit([&] { ClientOrDie(f.seams()); }), 1);
  EXPECT_EQ(f.Out(),
            "Command requires authentication, please run `quorin login`\n");
}

// Separates two failures of the store. An absent file gives the stat error and then the login hint
// on a second line, while a damaged file gives its own error without the hint, which the search
// for "quorin login" checks.
TEST(ClientForTest, NoLoginStoreYetAddsTheLoginHintAfterTheFileError) {
  testing::FakeSeams f;
  NoDialChannels channels;
  f.seams().channels = &channels;
  auto client = ClientFor(f.seams());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error()->Text(),
            "stat " + f.StorePath() +
                ": No such file or directory\n"
                "Command requires authentication, please run `quorin login`");
  // A store that exists but cannot be read keeps its own error alone.
  f.WriteStore("{not json");
  auto damaged = ClientFor(f.seams());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error()->Text().find("quorin login"), std::string::npos)
      << damaged.error()->Text();
}

}  // namespace
}  // namespace quorin::platform

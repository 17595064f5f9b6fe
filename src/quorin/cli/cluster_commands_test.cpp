/*
 * Runs `cluster` command lines against a PlatformServer that serves FakeClusters, so that flags,
 * requests, replies and printed output are checked together. The fixture logs its FakeSeams in to
 * that server; a command then sends its request, FakeClusters records it and answers with the
 * configured status, and the test looks at both the record and the output. Tests that need a clean
 * output or another home make a second FakeSeams and log it in to the same server. The records are
 * shared by all runs of one test, so counts such as "still 2" show that a failed command sent
 * nothing.
 */
#include "quorin/cli/cluster_commands.h"

#include <gflags/gflags.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "quorin/cli/main.h"
#include "quorin/platform/client.h"
#include "quorin/platform/time_format.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "support/platform_server.h"
#include "support/silent_server.h"

namespace quorin::cli {
namespace {

namespace k8s = ::velmora::kubernetes::v1beta1;
namespace vd = ::velmora::dtypes;

// Records every request and answers with `code`.
class FakeClusters final : public k8s::Clusters::Service {
 public:
  ::grpc::Status Create(::grpc::ServerContext*,
                        const k8s::ClusterCreateRequest* request,
                        vd::LongRunningResponse* response) override {
    return Answer(&created, *request, response->mutable_status());
  }
  ::grpc::Status Delete(::grpc::ServerContext*,
                        const k8s::ClusterDeleteRequest* request,
                        vd::LongRunningResponse* response) override {
    return Answer(&deleted, *request, response->mutable_status());
  }
  ::grpc::Status Reconfigure(::grpc::ServerContext*,
                             const k8s::ClusterReconfigureRequest* request,
                             vd::LongRunningResponse* response) override {
    return Answer(&reconfigured, *request, response->mutable_status());
  }
  ::grpc::Status List(::grpc::ServerContext*,
                      const k8s::ClusterListRequest* request,
                      k8s::ClusterListResponse* response) override {
    *response->mutable_clusters() = clusters;
    return Answer(&listed, *request, response->mutable_status());
  }
  ::grpc::Status ClientConfig(
      ::grpc::ServerContext*, const k8s::ClusterClientConfigRequest* request,
      k8s::ClusterClientConfigResponse* response) override {
    *response = client_config;
    // The assignment above replaces the whole response, so the status has to be filled in after
    // it; the other way round client_config's own status would overwrite it.
    return Answer(&configs, *request, response->mutable_status());
  }

  // The shared end of every call: it logs the request and fills in the status. The RPC itself
  // always succeeds; a refusal travels inside the response as a code other than "0", together with
  // the message "refused".
  template <typename Request>
  ::grpc::Status Answer(std::vector<Request>* log, const Request& request,
                        vd::Status* status) {
    // gRPC runs handlers on its own threads, so the logs are written under the lock.
    std::lock_guard guard(lock);
    log->push_back(request);
    status->set_code(code);
    status->set_message(code == "0" ? "done" : "refused");
    return ::grpc::Status::OK;
  }

  std::mutex lock;
  // Tests set this before a run to choose the outcome: "0" is success, and "5" or "13" make every
  // method answer "refused".
  std::string code = "0";
  google::protobuf::RepeatedPtrField<k8s::Cluster> clusters;
  k8s::ClusterClientConfigResponse client_config;
  std::vector<k8s::ClusterCreateRequest> created;
  std::vector<k8s::ClusterDeleteRequest> deleted;
  std::vector<k8s::ClusterReconfigureRequest> reconfigured;
  std::vector<k8s::ClusterListRequest> listed;
  std::vector<k8s::ClusterClientConfigRequest> configs;
};

// Every test starts logged in, with empty request logs and a server of its own.
class ClusterCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.LogIn(f_); }

  int Run(const std::vector<std::string>& args) { return f_.RunQuorin(args); }

  bool Printed(const std::string& text) const { return f_.Printed(text); }

  testing::FakeSeams f_;
  FakeClusters clusters_;
  // Declared after clusters_ because it holds a pointer to it: members are destroyed in reverse
  // order, so the server goes before the service it calls.
  testing::PlatformServer server_{{&clusters_}};
};

// Gives every create flag except --cloud-credential a distinct value, so that two swapped fields
// would show. The second plain argument is ignored, and the blank after the comma in "t1:1, t2:3"
// must not become part of the type t2.
TEST_F(ClusterCommandsTest, CreateSendsFlagsNodesAndTheCredentialFromInput) {
  f_.SetInput(R"({"client_id":"c","project_id":"p"})");
  ASSERT_EQ(Run({"cluster", "create", "demo", "ignored", "--provider=gce",
                 "--zone=z1", "--nodes=t1:1, t2:3", "--gce-project=gp",
                 "--saltbase-version=s", "--kube-starter-version=k",
                 "--kubelet-version=kl", "--hostfacts-version=h",
                 "--version=1.2", "--do-not-delete"}),
            0)
      << f_.Out();
  ASSERT_EQ(clusters_.created.size(), 1u);
  const k8s::ClusterCreateRequest& got = clusters_.created[0];
  EXPECT_EQ(got.name(), "demo");
  EXPECT_EQ(got.provider(), "gce");
  EXPECT_EQ(got.zone(), "z1");
  EXPECT_EQ(got.gce_project(), "gp");
  // The keys came from the input, so no stored credential is named; the request carries the fields
  // of the JSON object instead.
  EXPECT_EQ(got.cloud_credential(), "");
  EXPECT_EQ(got.cloud_credential_data().at("client_id"), "c");
  EXPECT_EQ(got.cloud_credential_data().at("project_id"), "p");
  ASSERT_EQ(got.node_groups_size(), 2);
  EXPECT_EQ(got.node_groups(0).sku(), "t1");
  EXPECT_EQ(got.node_groups(0).count(), 1);
  EXPECT_EQ(got.node_groups(1).sku(), "t2");
  EXPECT_EQ(got.node_groups(1).count(), 3);
  EXPECT_FALSE(got.node_groups(1).use_spot_instances());
  EXPECT_EQ(got.saltbase_version(), "s");
  EXPECT_EQ(got.kube_starter_version(), "k");
  EXPECT_EQ(got.kubelet_version(), "kl");
  EXPECT_EQ(got.hostfacts_version(), "h");
  EXPECT_EQ(got.version(), "1.2");
  EXPECT_TRUE(got.do_not_delete());
  EXPECT_EQ(got.default_access_level(), "");
  EXPECT_TRUE(Printed("done\n"));
}

// At a terminal the user learns what is awaited, and the secret is read
// without echo.
TEST_F(ClusterCommandsTest, AwsKeysAtATerminalAskForTheSecretWithoutEcho) {
  f_.seams().stdin_is_terminal = true;
  f_.SetInput("AKIATERMINAL\n");
  // The fake secret reader hands out this entry, while the key ID comes from ordinary input. The
  // two sources show which prompt reads from where.
  f_.secrets.secrets.push_back("s3cret-key");
  ASSERT_EQ(Run({"cluster", "create", "demo", "--provider=aws", "--zone=z",
                 "--nodes=t1:1"}),
            0)
      << f_.Out();
  ASSERT_EQ(clusters_.created.size(), 1u);
  const auto& data = clusters_.created[0].cloud_credential_data();
  EXPECT_EQ(data.at("aws_access_key_id"), "AKIATERMINAL");
  EXPECT_EQ(data.at("aws_secret_access_key"), "s3cret-key");
  EXPECT_TRUE(Printed("--cloud-credential NAME uses a stored credential"))
      << f_.Out();
  EXPECT_TRUE(Printed("AWS access key ID:")) << f_.Out();
  EXPECT_TRUE(Printed("AWS secret access key: ")) << f_.Out();
  // The secret reaches the request above but must not appear in the output.
  EXPECT_FALSE(Printed("s3cret-key"));
}

TEST_F(ClusterCommandsTest, AnEmptySecretAtATerminalSendsNothing) {
  f_.seams().stdin_is_terminal = true;
  f_.SetInput("AKIATERMINAL\n");
  // Two blanks are trimmed to nothing, which must count as no secret at all.
  f_.secrets.secrets.push_back("  ");
  EXPECT_EQ(Run({"cluster", "create", "demo", "--provider=aws", "--zone=z",
                 "--nodes=t1:1"}),
            1);
  EXPECT_TRUE(Printed("the AWS secret access key is empty")) << f_.Out();
  EXPECT_TRUE(clusters_.created.empty());
}

TEST_F(ClusterCommandsTest, StoredCredentialLeavesInputUnread) {
  // This text is no credential, so a create that read it would fail; success shows that
  // --cloud-credential leaves the input alone.
  f_.SetInput("not a credential");
  ASSERT_EQ(Run({"cluster", "create", "demo", "--provider=aws", "--zone=z",
                 "--nodes=t:1", "--cloud-credential=PHID-CRED-1"}),
            0)
      << f_.Out();
  ASSERT_EQ(clusters_.created.size(), 1u);
  EXPECT_EQ(clusters_.created[0].cloud_credential(), "PHID-CRED-1");
  EXPECT_TRUE(clusters_.created[0].cloud_credential_data().empty());
}

// `args` holds only what follows `cluster create`, and `input` is what is piped in as the
// credential.
struct BadCreate {
  std::vector<std::string> args;
  const char* input;
  int status;
  const char* message;
};

TEST_F(ClusterCommandsTest, BadInputSendsNothing) {
  const std::vector<std::string> ok = {"--provider=aws", "--zone=z"};
  const char* aws = "aws_access_key_id=A\naws_secret_access_key=B\n";
  // A missing required flag ends with status 3, other bad input with 1. In "t1:1,t2" the first
  // pair is good and the second has no count, so one bad pair refuses the whole list. The last two
  // cases have good flags and fail on the credential: empty input, and keys below a [prod] section
  // header.
  const BadCreate cases[] = {
      {{"--provider=aws", "--nodes=t:1", "demo"},
       aws,
       3,
       "flag [zone] is required but not provided."},
      {{"--zone=z", "--nodes=t:1", "demo"},
       aws,
       3,
       "flag [provider] is required but not provided."},
      {{"--provider=aws", "--zone=z", "--nodes=t:1"},
       aws,
       1,
       "missing cluster name\n"},
      {{"--provider=aws", "--zone=z", "--nodes=t1:1,t2", "demo"},
       aws,
       1,
       "Nodes must be type:count pairs separated by ','\n"},
      {{"--provider=aws", "--zone=z", "--nodes=t1:x", "demo"},
       aws,
       1,
       "Failed to parse count for nodes of type t1\n"},
      {{"--provider=aws", "--zone=z", "--nodes=t:1", "demo"},
       "",
       1,
       "Credential not valid\n"},
      {{"--provider=aws", "--zone=z", "--nodes=t:1", "demo"},
       "[prod]\naws_access_key_id=A\naws_secret_access_key=B\n",
       1,
       "Credential not valid\n"},
  };
  for (const auto& c : cases) {
    // New seams for each case keep an earlier message from satisfying a later check.
    testing::FakeSeams f;
    server_.LogIn(f);
    f.SetInput(c.input);
    std::vector<std::string> args = {"cluster", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(f.RunQuorin(args), c.status) << c.message;
    EXPECT_NE(f.Out().find(c.message), std::string::npos)
        << c.message << "\ngot:\n"
        << f.Out();
  }
  // Checked once at the end, as all the cases talk to the same service.
  EXPECT_TRUE(clusters_.created.empty());
}

TEST_F(ClusterCommandsTest, UnreadableInputEndsBeforeAnyCall) {
  // A stream with badbit set fails on reading, which differs from empty input: the message names
  // /dev/stdin instead of calling the credential invalid.
  f_.seams().in->setstate(std::ios::badbit);
  EXPECT_EQ(Run({"cluster", "create", "demo", "--provider=aws", "--zone=z",
                 "--nodes=t:1"}),
            1);
  EXPECT_TRUE(Printed("read /dev/stdin")) << f_.Out();
  EXPECT_TRUE(clusters_.created.empty());
}

// The request asks for the release even when the user passes --release-reserved-ip=false; the flag
// is accepted but does not change what is sent.
TEST_F(ClusterCommandsTest, DeleteAlwaysReleasesTheReservedAddress) {
  ASSERT_EQ(
      Run({"cluster", "delete", "demo", "--force", "--delete-dynamic-volumes"}),
      0);
  ASSERT_EQ(Run({"cluster", "delete", "other", "--keep-loadbalancers",
                 "--release-reserved-ip=false"}),
            0);
  ASSERT_EQ(clusters_.deleted.size(), 2u);
  EXPECT_EQ(clusters_.deleted[0].name(), "demo");
  EXPECT_TRUE(clusters_.deleted[0].release_reserved_ip());
  EXPECT_TRUE(clusters_.deleted[0].force());
  EXPECT_FALSE(clusters_.deleted[0].keep_lodabalancers());
  EXPECT_TRUE(clusters_.deleted[0].delete_dynamic_volumes());
  EXPECT_TRUE(clusters_.deleted[1].release_reserved_ip());
  EXPECT_TRUE(clusters_.deleted[1].keep_lodabalancers());
  EXPECT_FALSE(clusters_.deleted[1].force());

  EXPECT_EQ(Run({"cluster", "delete"}), 1);
  EXPECT_TRUE(Printed("Missing cluster name\n"));
  // The run without a name added no third request.
  EXPECT_EQ(clusters_.deleted.size(), 2u);
}

// The command lines users type, as the platform receives them.
TEST_F(ClusterCommandsTest, CommandLineFormsReachThePlatform) {
  // "--" ends the flags: a name that looks like a flag is still a name.
  ASSERT_EQ(Run({"cluster", "delete", "--", "name"}), 0) << f_.Out();
  ASSERT_EQ(Run({"cluster", "delete", "--force", "--", "--odd"}), 0)
      << f_.Out();
  // A flag given twice takes the last value.
  ASSERT_EQ(Run({"cluster", "reconfigure", "demo", "--sku", "a", "--count=2",
                 "--sku=b", "--count", "7"}),
            0)
      << f_.Out();
  // "--flag=" is the empty text and does not take the next word.
  f_.SetInput(R"({"client_id":"c","project_id":"p"})");
  ASSERT_EQ(Run({"cluster", "create", "--provider", "gce", "--zone", "z",
                 "--nodes", "t:1", "--cloud-credential=", "demo"}),
            0)
      << f_.Out();
  ASSERT_EQ(clusters_.deleted.size(), 2u);
  EXPECT_EQ(clusters_.deleted[0].name(), "name");
  EXPECT_EQ(clusters_.deleted[1].name(), "--odd");
  EXPECT_TRUE(clusters_.deleted[1].force());
  ASSERT_EQ(clusters_.reconfigured.size(), 1u);
  EXPECT_EQ(clusters_.reconfigured[0].sku(), "b");
  EXPECT_EQ(clusters_.reconfigured[0].count(), 7);
  ASSERT_EQ(clusters_.created.size(), 1u);
  // Had "--cloud-credential=" taken the next word, "demo" would have become the credential and the
  // name would be missing.
  EXPECT_EQ(clusters_.created[0].name(), "demo");
  EXPECT_EQ(clusters_.created[0].cloud_credential(), "");
  EXPECT_EQ(clusters_.created[0].cloud_credential_data().at("client_id"), "c");

  // An out-of-range count is a flag error; nothing is sent.
  EXPECT_EQ(Run({"cluster", "reconfigure", "demo", "--sku", "t1",
                 "--count=99999999999999999999"}),
            1);
  EXPECT_TRUE(
      Printed("Error: invalid argument \"99999999999999999999\" for "
              "\"--count\" flag: value out of range\n"))
      << f_.Out();
  // Still the one request from the good command line above.
  EXPECT_EQ(clusters_.reconfigured.size(), 1u);
}

// A silent API server ends the command at the call deadline, with a message
// naming the server, not after the RPC library's own 20 s or never.
TEST(ClusterDeadlineTest, ASilentApiServerEndsTheCommand) {
  testing::SilentServer silent;
  testing::FakeSeams f;
  // The real channel factory takes the place of the fake one, because the call deadline has to run
  // against a real connection.
  sys::GrpcChannelFactory channels;
  f.seams().channels = &channels;
  // A short limit keeps the test quick; the same 300 must come back in the message below.
  f.environ.values["VELMORA_GRPC_CALL_TIMEOUT_MS"] = "300";
  // The login is written by hand so that its apiserver is the silent server's address.
  f.WriteStore(R"({"context":"team.test","auths":[{"apiserver":"http://)" +
               silent.Address() + R"(","env":"onebox","team_id":"acme",
    "token":"tok","network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
  EXPECT_EQ(f.RunQuorin({"cluster", "list"}), 1);
  EXPECT_TRUE(f.Printed("code = DeadlineExceeded"));
  EXPECT_TRUE(f.Printed("(the API server " + silent.Address() +
                        " did not answer within 300 ms)\n"))
      << f.Out();
}

// A count left out travels as -1, so the platform is not told to resize to 0. Giving --sku alone,
// or --count without --sku, is accepted.
TEST_F(ClusterCommandsTest, ReconfigureSendsCountMinusOneUnlessGiven) {
  ASSERT_EQ(Run({"cluster", "reconfigure", "demo", "--sku=n1"}), 0);
  ASSERT_EQ(Run({"cluster", "reconfigure", "demo", "--count=4",
                 "--apply-to-master", "--version=1.3", "--kubelet-version=kl"}),
            0);
  ASSERT_EQ(clusters_.reconfigured.size(), 2u);
  EXPECT_EQ(clusters_.reconfigured[0].sku(), "n1");
  EXPECT_EQ(clusters_.reconfigured[0].count(), -1);
  EXPECT_FALSE(clusters_.reconfigured[0].apply_to_master());
  EXPECT_EQ(clusters_.reconfigured[1].count(), 4);
  EXPECT_TRUE(clusters_.reconfigured[1].apply_to_master());
  EXPECT_EQ(clusters_.reconfigured[1].version(), "1.3");
  EXPECT_EQ(clusters_.reconfigured[1].kubelet_version(), "kl");

  EXPECT_EQ(Run({"cluster", "reconfigure"}), 1);
  EXPECT_TRUE(Printed("missing cluster name\n"));
}

TEST_F(ClusterCommandsTest, ListPrintsATableAfterTheStatus) {
  k8s::Cluster* a = clusters_.clusters.Add();
  a->set_name("demo");
  a->set_provider("gce");
  a->set_zone("z1");
  a->set_api_server_url("https://a");
  a->set_node_count(12);
  a->set_version("1.2");
  // The version column prefers `version`, so this value must not show; the second cluster has only
  // a kubelet version, and that one is printed instead.
  a->set_kubelet_version("ignored");
  a->set_created_at(1700000000);
  k8s::Cluster* b = clusters_.clusters.Add();
  b->set_name("b");
  b->set_kubelet_version("kl-only");
  // Zero is formatted as a time like any other value and does not leave the cell empty.
  b->set_created_at(0);
  ASSERT_EQ(Run({"cluster", "list"}), 0) << f_.Out();
  // The expected times come from the same formatter the program's platform code offers, so the
  // test does not spell out their layout.
  const std::string t1 = platform::FormatIn(1700000000, "UTC", "H:i", "Y-m-d");
  const std::string t0 = platform::FormatIn(0, "UTC", "H:i", "Y-m-d");
  ASSERT_EQ(t1.size(), t0.size());
  // Each column is as wide as its longest cell or header; numbers (the node
  // count, version 1.2) are right-aligned, text left-aligned.
  std::ostringstream want;
  want << "done\n";
  // 13 is the length of the header RUNNING SINCE; a longer time widens the column. The border adds
  // 2 for the blank on each side of a cell, just as the 4 letters of NAME give 6 dashes.
  const std::size_t w = std::max<std::size_t>(13, t1.size());
  const std::string border =
      "+------+----------+------+----------------+"
      "-----------------+---------+" +
      std::string(w + 2, '-') + "+\n";
  // Headers are centred, and an odd blank goes to the right: with w at 16 the gap for the
  // 13-letter header is 3, one blank before and two after. `s` must not be longer than w, or the
  // unsigned gap would wrap.
  auto centre = [&](const std::string& s) {
    const std::size_t gap = w - s.size();
    return std::string(gap / 2, ' ') + s + std::string(gap - gap / 2, ' ');
  };
  want << border
       << "| NAME | PROVIDER | ZONE | API SERVER URL | NUMBER OF NODES | "
          "VERSION | "
       << centre("RUNNING SINCE") << " |\n"
       << border
       << "| demo | gce      | z1   | https://a      |              12 | "
          "    1.2 | "
       << t1 << std::string(w - t1.size(), ' ') << " |\n"
       << "| b    |          |      |                |               0 | "
          "kl-only | "
       << t0 << std::string(w - t0.size(), ' ') << " |\n"
       << border;
  EXPECT_NE(f_.Out().find(want.str()), std::string::npos)
      << f_.Out() << want.str();
  ASSERT_EQ(clusters_.listed.size(), 1u);
  // A plain list sends no status filter.
  EXPECT_EQ(clusters_.listed[0].status_size(), 0);
}

// An empty list still prints the header and ends with success, while a refusal prints only the
// platform's message and no table.
TEST_F(ClusterCommandsTest, EmptyListAndFailureStatus) {
  ASSERT_EQ(Run({"cluster", "list"}), 0);
  EXPECT_TRUE(Printed("| NAME | PROVIDER | ZONE | API SERVER URL |"));
  EXPECT_TRUE(Printed("+\n+------+"));  // header border then bottom border

  // A second output is needed, since f_ already holds a table with NAME in it.
  testing::FakeSeams f;
  server_.LogIn(f);
  clusters_.code = "5";
  // Puts the gflags values back at the end of the test, so that what Main changes does not reach
  // later tests.
  gflags::FlagSaver restore_logging_flags;
  EXPECT_EQ(f.RunToExit([&] { Main({"cluster", "list"}, f.seams(), {}); }), 1);
  EXPECT_NE(f.Out().find("refused\n"), std::string::npos) << f.Out();
  EXPECT_EQ(f.Out().find("NAME"), std::string::npos) << f.Out();
}

// Returns the whole file as text. A file that can't be opened gives "", so a missing file shows up
// as a failed comparison and not as an error of its own.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ClusterCommandsTest, UseWritesTheKubeconfigFromThePlatform) {
  k8s::ClusterClientConfigResponse& c = clusters_.client_config;
  c.set_cluster_domain("demo.k8s.test");
  c.set_ca_cert("Q0E=");
  c.set_api_server_url("https://k8s.test/demo");
  c.set_cluster_user_name("ann@demo.k8s.test");
  c.set_context_name("ann@demo.k8s.test");
  c.set_user_token("secret-token");
  // The name goes to the platform as typed, with its capital D, and comes back so in the last
  // message; the context name in the file is the platform's own.
  ASSERT_EQ(Run({"cluster", "use", "Demo"}), 0) << f_.Out();
  ASSERT_EQ(clusters_.configs.size(), 1u);
  EXPECT_EQ(clusters_.configs[0].name(), "Demo");
  EXPECT_TRUE(
      Printed("done\nAdded cluster configuration to kubectl config\n"
              "kubectl context set to cluster: Demo\n"))
      << f_.Out();
  const std::string file = Slurp(f_.home.path() + "/.kube/config");
  EXPECT_NE(file.find("current-context: ann@demo.k8s.test\n"),
            std::string::npos)
      << file;
  // The indented line shows that the token is written into the user's entry, which is what makes
  // the check on the output below meaningful.
  EXPECT_NE(file.find("    token: secret-token\n"), std::string::npos);
  // The secret is never shown.
  EXPECT_EQ(f_.Out().find("secret-token"), std::string::npos);
}

TEST_F(ClusterCommandsTest, UseFallsBackToAContextAlreadyInTheFile) {
  clusters_.code = "5";
  const std::string path = f_.home.path() + "/.kube/config";
  const std::string before =
      "clusters:\n- name: k\n  cluster: {server: 'https://k'}\n"
      "users:\n- name: u\n  user: {token: t}\n"
      "contexts:\n- name: ann@demo.k8s\n  context: {cluster: k, user: u}\n"
      "current-context: other\n";
  ASSERT_EQ(util::WriteFileAtomic(path, before, 0600), nullptr);

  // The login's cluster URL base is k8s.test:443: the context of "Demo" is
  // ann@demo.k8s.test, which the file lacks. A cluster the platform does not
  // know (5, NOT_FOUND) is reported as the platform says it; another
  // failure leaves the kubeconfig's reason.
  struct Case {
    const char* code;
    const char* shown;
    const char* not_shown;
  };
  const Case cases[] = {
      {"5", "refused\n", "context was not found"},
      {"13", "context was not found for specified context: ann@demo.k8s.test\n",
       "refused"},
  };
  for (const Case& c : cases) {
    clusters_.code = c.code;
    // Each case needs its own output because the first one prints "refused", which the second must
    // not contain.
    testing::FakeSeams g;
    server_.LogIn(g);
    gflags::FlagSaver restore_logging_flags;
    // Both cases read the kubeconfig written above, which lies in f_'s home.
    g.seams().home = f_.home.path();
    EXPECT_EQ(g.RunQuorin({"cluster", "use", "Demo"}), 1);
    EXPECT_NE(g.Out().find(c.shown), std::string::npos) << c.code << g.Out();
    EXPECT_EQ(g.Out().find(c.not_shown), std::string::npos)
        << c.code << g.Out();
    // A failed `use` must leave the file byte for byte as it was, including its current-context.
    EXPECT_EQ(Slurp(path), before);
  }
  clusters_.code = "5";

  std::string with_context = before;
  with_context.replace(with_context.find("ann@demo.k8s"), 12,
                       "ann@demo.k8s.test");
  ASSERT_EQ(util::WriteFileAtomic(path, with_context, 0600), nullptr);
  testing::FakeSeams f;
  server_.LogIn(f);
  gflags::FlagSaver restore_logging_flags;
  // Same HOME as f_: point the second run at the first one's file.
  f.seams().home = f_.home.path();
  // The platform still refuses with code 5, yet the command succeeds, because the context is now
  // found in the file and only has to be made current.
  EXPECT_EQ(f.RunQuorin({"cluster", "use", "Demo"}), 0) << f.Out();
  EXPECT_NE(f.Out().find("kubectl context set to cluster: Demo\n"),
            std::string::npos);
  EXPECT_NE(Slurp(path).find("current-context: ann@demo.k8s.test\n"),
            std::string::npos)
      << Slurp(path);
}

TEST_F(ClusterCommandsTest, UseStopsOnAnUnparsableKubeconfig) {
  k8s::ClusterClientConfigResponse& c = clusters_.client_config;
  c.set_cluster_domain("d");
  c.set_context_name("x");
  const std::string path = f_.home.path() + "/.kube/config";
  // The bracket is never closed, so the text is not valid YAML.
  ASSERT_EQ(util::WriteFileAtomic(path, "clusters: [oops\n", 0600), nullptr);
  EXPECT_EQ(Run({"cluster", "use", "demo"}), 1);
  EXPECT_TRUE(Printed("error loading config file \"" + path + "\""))
      << f_.Out();
  EXPECT_FALSE(Printed("Added cluster configuration"));
  // The platform's answer was good, but the broken file is kept as it is rather than replaced, so
  // the user can still repair it.
  EXPECT_EQ(Slurp(path), "clusters: [oops\n");
}

}  // namespace
}  // namespace quorin::cli

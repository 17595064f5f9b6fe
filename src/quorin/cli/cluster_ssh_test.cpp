/*
 * Runs the cluster ssh command against a fake platform service and fake local seams, and checks
 * what is asked, what is started and which exit status comes back. The platform's answer picks the
 * path: a failure status ends the run, a command line is split and handed to the process runner,
 * and otherwise address, user and keys go to the shell. Both fakes record what they receive, so a
 * test sets the answer first, calls Run and then reads the records. The passphrase prompt is
 * tested directly, without a run.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "quorin/cli/cluster_commands.h"
#include "quorin/cluster/ssh.h"
#include "quorin/util/ssh_shell_end.h"
#include "support/fake_seams.h"
#include "support/platform_server.h"
#include "velmora/ssh/v1beta1/ssh.grpc.pb.h"

namespace quorin::cli {
namespace {

namespace vs = ::velmora::ssh::v1beta1;

class FakeSsh final : public vs::SSH::Service {
 public:
  ::grpc::Status Get(::grpc::ServerContext*, const vs::SSHGetRequest* request,
                     vs::SSHGetResponse* response) override {
    // gRPC runs the handler on a thread of its own, so recording and answering happen under the
    // lock. The tests read the records after Run has returned.
    std::lock_guard guard(lock);
    requests.push_back(*request);
    *response = answer;
    return ::grpc::Status::OK;
  }
  std::mutex lock;
  vs::SSHGetResponse answer;
  std::vector<vs::SSHGetRequest> requests;
};

class FakeShell final : public SshShell {
 public:
  Error OpenShell(const SshShellRequest& request) override {
    // Recorded even when an error is set, so a test can still inspect the request and call its
    // callback after a failed run.
    opened.push_back(request);
    return error;
  }
  std::vector<SshShellRequest> opened;
  Error error;
};

class ClusterSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.LogIn(f_);
    f_.seams().ssh = &shell_;
    f_.seams().processes = &processes_;
    // Code "0" lets the command go on to the shell; a test of the failure path replaces it, for
    // example with "5".
    Answer("0", "Found.");
  }
  void Answer(const char* code, const char* message) {
    ssh_.answer.mutable_status()->set_code(code);
    ssh_.answer.mutable_status()->set_message(message);
  }
  int Run(const std::vector<std::string>& args) { return f_.RunQuorin(args); }

  testing::FakeSeams f_;
  FakeSsh ssh_;
  FakeShell shell_;
  testing::FakeProcessRunner processes_;
  // Declared after ssh_ because members are destroyed in reverse order: the server, which is given
  // a pointer to the service, goes first.
  testing::PlatformServer server_{{&ssh_}};
};

TEST_F(ClusterSshTest, WithoutInstanceNothingIsAsked) {
  EXPECT_EQ(Run({"cluster", "ssh", "-c", "demo"}), 1);
  EXPECT_TRUE(f_.Printed("Missing instance name")) << f_.Out();
  EXPECT_TRUE(ssh_.requests.empty());
}

TEST_F(ClusterSshTest, OpensTheShellWithWhatThePlatformSends) {
  ssh_.answer.set_instance_addr("10.1.2.3");
  ssh_.answer.set_instance_port(2222);
  ssh_.answer.set_user("core");
  ssh_.answer.mutable_ssh_key()->set_private_key("-----BEGIN KEY-----");
  ssh_.answer.mutable_ssh_key()->set_public_key("ssh-ed25519 AAAA");
  // Without -c the request still goes, with an empty cluster name.
  ASSERT_EQ(Run({"cluster", "ssh", "node-1"}), 0) << f_.Out();
  ASSERT_EQ(ssh_.requests.size(), 1u);
  EXPECT_EQ(ssh_.requests[0].namespace_(), "acme");
  EXPECT_EQ(ssh_.requests[0].cluster_name(), "");
  EXPECT_EQ(ssh_.requests[0].instance_name(), "node-1");
  ASSERT_EQ(shell_.opened.size(), 1u);
  const SshShellRequest& got = shell_.opened[0];
  EXPECT_EQ(got.address, "10.1.2.3");
  EXPECT_EQ(got.port, 2222);
  EXPECT_EQ(got.user, "core");
  EXPECT_EQ(got.private_key, "-----BEGIN KEY-----");
  EXPECT_EQ(got.public_key, "ssh-ed25519 AAAA");
  EXPECT_EQ(got.known_hosts, f_.seams().home + "/.ssh/known_hosts");
  EXPECT_TRUE(f_.Printed("Found.")) << f_.Out();
}

TEST_F(ClusterSshTest, HostKeyQuestionDefaultsToNo) {
  ssh_.answer.set_instance_addr("10.1.2.3");
  shell_.error = MakeError("ssh: refused");
  ASSERT_EQ(Run({"cluster", "ssh", "-c", "demo", "n1"}), 1);
  EXPECT_TRUE(f_.Printed("ssh: refused")) << f_.Out();
  ASSERT_EQ(shell_.opened.size(), 1u);
  // The callback is called after Run has returned, so whatever it refers to must outlive the run.
  const auto& ask = shell_.opened[0].accept_new_host;
  ASSERT_TRUE(ask);
  struct Case {
    const char* input;
    bool accepted;
  };
  // Of these replies just "yes" accepts the key; an empty line, "no" and the end of input all
  // refuse it.
  for (const Case& c : {Case{"\n", false}, Case{"yes\n", true},
                        Case{"no\n", false}, Case{"", false}}) {
    f_.SetInput(c.input);
    EXPECT_EQ(ask("[10.1.2.3]:22", "ED25519 key fingerprint is SHA256:x."),
              c.accepted)
        << c.input;
  }
  EXPECT_TRUE(f_.Printed("The authenticity of host '[10.1.2.3]:22'"));
  EXPECT_TRUE(f_.Printed("SHA256:x."));
}

TEST_F(ClusterSshTest, TheRemoteShellsStatusIsTheCommands) {
  ssh_.answer.set_instance_addr("10.1.2.3");
  struct Case {
    Error error;
    int exit;
    const char* printed;
  };
  // A remote shell that ended passes its own status through, so 7 exits with 7 and 255 with 255.
  // Another error, such as a failed handshake, becomes 1, and a null error means success.
  const Case cases[] = {
      {nullptr, 0, nullptr},
      {std::make_shared<SshShellEnded>(7, ""), 7, nullptr},
      {std::make_shared<SshShellEnded>(
           255, "Connection to 10.1.2.3 closed by remote host."),
       255, "Connection to 10.1.2.3 closed by remote host."},
      {MakeError("ssh: handshake failed"), 1, "ssh: handshake failed"},
  };
  for (const Case& c : cases) {
    shell_.error = c.error;
    EXPECT_EQ(Run({"cluster", "ssh", "-c", "demo", "n1"}), c.exit);
    if (c.printed != nullptr) {
      EXPECT_TRUE(f_.Printed(c.printed)) << f_.Out();
    }
  }
  EXPECT_FALSE(f_.Printed("exit status 7")) << f_.Out();
}

TEST_F(ClusterSshTest, PassphraseIsAskedOnlyAtATerminal) {
  const auto ask = cluster::PassphraseAsker(f_.seams());
  f_.seams().stdin_is_terminal = false;
  Result<std::string> none = ask("Enter passphrase: ");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error()->Text().find("not a terminal"), std::string::npos);
  // The prompt must not appear when nobody is there to answer it.
  EXPECT_FALSE(f_.Printed("Enter passphrase")) << f_.Out();

  f_.seams().stdin_is_terminal = true;
  f_.secrets.secrets.push_back("s3cret");
  Result<std::string> typed = ask("Enter passphrase: ");
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed.value(), "s3cret");
  EXPECT_TRUE(f_.Printed("Enter passphrase: ")) << f_.Out();
}

TEST_F(ClusterSshTest, ACommandRunsInsteadOfTheShell) {
  struct Case {
    Result<int> status;
    int exit;
    const char* printed;
  };
  // Unlike the shell's, the status of a started command is not passed on: 3 is named in the
  // message and the exit status is 1.
  const Case cases[] = {
      {0, 0, "Running ssh -t 'core@node 1'"},
      {3, 1, "Error waiting for command exit status 3"},
      {MakeError("no such program"), 1,
       "Failed to execute commnand no such program"},
  };
  ssh_.answer.set_command("ssh -t 'core@node 1'");
  ssh_.answer.set_instance_addr("10.1.2.3");  // ignored with a command
  for (const Case& c : cases) {
    // The quoted part has to arrive as one argument without its quotes, which makes three
    // arguments; splitting at every blank would give four.
    processes_.ExpectInteractive({"ssh", "-t", "core@node 1"}, c.status);
    EXPECT_EQ(Run({"cluster", "ssh", "-c", "demo", "n1"}), c.exit);
    EXPECT_TRUE(f_.Printed(c.printed)) << f_.Out();
  }
  EXPECT_TRUE(shell_.opened.empty());
}

TEST_F(ClusterSshTest, BrokenCommandAndFailureStatusEndEarly) {
  ssh_.answer.set_command("ssh 'open");
  EXPECT_EQ(Run({"cluster", "ssh", "-c", "demo", "n1"}), 1);
  EXPECT_TRUE(f_.Printed("unterminated ' in command line")) << f_.Out();

  // If the unfinished quote stayed, it could end the second run as well and hide whether the
  // failure status does.
  ssh_.answer.clear_command();
  Answer("5", "Instance n1 of cluster demo not found.");
  EXPECT_EQ(Run({"cluster", "ssh", "-c", "demo", "n1"}), 1);
  EXPECT_TRUE(f_.Printed("Instance n1 of cluster demo not found."));
  EXPECT_TRUE(shell_.opened.empty());
}

}  // namespace
}  // namespace quorin::cli

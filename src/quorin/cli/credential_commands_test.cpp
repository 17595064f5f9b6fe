/*
 * Runs the credential commands from their argument lists against a fake platform service and
 * checks exit status, printed text and the requests that arrived. Each test drives a FakeSeams,
 * which supplies input, environment, home directory and captured output, while FakeCredentials
 * records what reaches the server. The recorded lists belong to the fixture, so runs made through
 * extra FakeSeams objects in one test add to the same lists. Most failure cases check both the
 * message and that no request was recorded.
 */
#include "quorin/cli/credential_commands.h"

#include <gflags/gflags.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>

#include "quorin/cli/main.h"
#include "quorin/credential/cloud_credential.h"
#include "quorin/platform/client.h"
#include "quorin/platform/time_format.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "support/platform_server.h"

namespace quorin::cli {
namespace {

namespace vc = ::velmora::credential::v1beta1;
using credential::kTemporaryAwsCredential;
namespace vd = ::velmora::dtypes;

// In-memory credentials service. The mutating calls append their request to a list and change
// nothing else, so a Create does not show up in a later List; tests fill credentials by hand for
// that.
class FakeCredentials final : public vc::Credentials::Service {
 public:
  ::grpc::Status List(::grpc::ServerContext*, const vd::VoidRequest*,
                      vc::CredentialListResponse* response) override {
    // gRPC runs handlers on its own threads, so each handler takes the lock before it touches the
    // shared fields.
    std::lock_guard guard(lock);
    ++lists;
    *response->mutable_credentials() = credentials;
    SetStatus(response->mutable_status());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Create(::grpc::ServerContext*,
                        const vc::CredentialCreateRequest* request,
                        vd::VoidResponse* response) override {
    std::lock_guard guard(lock);
    created.push_back(*request);
    SetStatus(response->mutable_status());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Update(::grpc::ServerContext*,
                        const vc::CredentialUpdateRequest* request,
                        vd::VoidResponse* response) override {
    std::lock_guard guard(lock);
    updated.push_back(*request);
    SetStatus(response->mutable_status());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Delete(::grpc::ServerContext*,
                        const vc::CredentialDeleteRequest* request,
                        vd::VoidResponse* response) override {
    std::lock_guard guard(lock);
    deleted.push_back(*request);
    SetStatus(response->mutable_status());
    return ::grpc::Status::OK;
  }

  // Puts the outcome in the response body: code 0 gives the message done, any other code gives
  // refused. The handlers still return an OK gRPC status, so a refusal here is an answer from the
  // platform and not a transport error.
  void SetStatus(vd::Status* status) {
    status->set_code(code);
    status->set_message(code == "0" ? "done" : "refused");
  }

  std::mutex lock;
  // Set by a test before a run to make the following calls report a refusal.
  std::string code = "0";
  int lists = 0;
  google::protobuf::RepeatedPtrField<vc::Credential> credentials;
  std::vector<vc::CredentialCreateRequest> created;
  std::vector<vc::CredentialUpdateRequest> updated;
  std::vector<vc::CredentialDeleteRequest> deleted;
};

using Data = std::map<std::string, std::string>;

// Copies the protobuf map into an ordered std::map, which can be compared with a literal and
// printed by gtest. Works for create and update requests alike, since both have a data() map.
template <typename Request>
Data DataOf(const Request& request) {
  return {request.data().begin(), request.data().end()};
}

class CredentialCommandsTest : public ::testing::Test {
 protected:
  // Every run needs a login that points at the fake server; tests that make their own FakeSeams
  // must repeat this step for it.
  void SetUp() override { server_.LogIn(f_); }

  int Run(const std::vector<std::string>& args) { return f_.RunQuorin(args); }
  bool Printed(const std::string& text) const { return f_.Printed(text); }

  testing::FakeSeams f_;
  FakeCredentials credentials_;
  // Declared after credentials_ because it is given its address: members are destroyed in reverse
  // order, so the server goes before the service it calls.
  testing::PlatformServer server_{{&credentials_}};
};

TEST_F(CredentialCommandsTest, CreateFromPipedText) {
  // The two-column text with a header row; the expected request shows the columns mapped to
  // aws_access_key_id and aws_secret_access_key.
  f_.SetInput("Access key ID,Secret access key\nA,B\n");
  ASSERT_EQ(Run({"credential", "create", "-p", "aws", "mycred"}), 0)
      << f_.Out();
  ASSERT_EQ(credentials_.created.size(), 1u);
  EXPECT_EQ(credentials_.created[0].name(), "mycred");
  EXPECT_EQ(credentials_.created[0].provider(), "aws");
  EXPECT_EQ(DataOf(credentials_.created[0]),
            (Data{{"aws_access_key_id", "A"}, {"aws_secret_access_key", "B"}}));
  EXPECT_TRUE(Printed("done\n"));
}

TEST_F(CredentialCommandsTest, ProviderNamesInAnyCase) {
  for (const char* given : {"AWS", "Aws"}) {
    // A new FakeSeams for each spelling gives each run its own input and output, while both
    // requests land in the shared credentials_, hence the count of 2 below.
    testing::FakeSeams f;
    server_.LogIn(f);
    f.SetInput("Access key ID,Secret access key\nA,B\n");
    ASSERT_EQ(f.RunQuorin({"credential", "create", "-p", given, "c"}), 0)
        << f.Out();
  }
  ASSERT_EQ(credentials_.created.size(), 2u);
  for (const auto& created : credentials_.created) {
    EXPECT_EQ(created.provider(), "aws");
  }
}

// At a terminal an unknown provider starts no flow: it must not pass for a
// success.
TEST_F(CredentialCommandsTest, UnknownProviderAtATerminalFails) {
  // Without this the run would read piped input; at a terminal the provider chooses an interactive
  // flow instead.
  f_.seams().stdin_is_terminal = true;
  EXPECT_EQ(Run({"credential", "create", "-p", "oracle", "c"}), 1) << f_.Out();
  EXPECT_TRUE(Printed("Unknown cloud provider \"oracle\""));
  EXPECT_TRUE(credentials_.created.empty());
}

// One failing run: args follow "credential create", input is piped in, status is the expected exit
// status, and message must occur somewhere in the output.
struct BadCreate {
  std::vector<std::string> args;
  const char* input;
  int status;
  const char* message;
};

// The cases fall in three groups: credential JSON whose client_id is absent or not a string, a
// missing or empty credential name, and a missing, unknown or empty provider. Only the provider
// flag left out altogether gives status 3, from EnsureRequiredFlags; a provider given as an empty
// string counts as given and fails the lookup with status 1.
TEST_F(CredentialCommandsTest, BadCreateSendsNothing) {
  const BadCreate cases[] = {
      {{"-p", "gce", "c"},
       R"({"project_id":"p"})",
       1,
       "Failed to parse credentilal\n"},
      {{"-p", "gce", "c"},
       R"({"client_id":1})",
       1,
       "Failed to parse credentilal\n"},
      {{"-p", "gce"},
       R"({"client_id":"c"})",
       1,
       "Create credential for cloud providers"},
      {{"-p", "gce", ""}, R"({"client_id":"c"})", 1, "Usage:"},
      {{"c"},
       R"({"client_id":"c"})",
       3,
       "flag [provider] is required but not provided."},
      {{"-p", "digitalocean", "c"},
       R"({"token":"t"})",
       1,
       "Unknown cloud provider \"digitalocean\": use one of aws, gce, "
       "azure.\n"},
      {{"-p", "", "c"}, "{}", 1, "Unknown cloud provider \"\""},
  };
  // The loop variable's args are appended to the fixed command words, so {"-p", "gce"} runs as
  // credential create -p gce and ends in the help for want of a name.
  for (const auto& c : cases) {
    testing::FakeSeams f;
    server_.LogIn(f);
    f.SetInput(c.input);
    std::vector<std::string> args = {"credential", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(f.RunQuorin(args), c.status) << c.message;
    EXPECT_NE(f.Out().find(c.message), std::string::npos)
        << c.message << "\ngot:\n"
        << f.Out();
  }
  // A stream already in the bad state makes the read itself fail, which must be reported as a read
  // error and not as a parse error.
  f_.seams().in->setstate(std::ios::badbit);
  EXPECT_EQ(Run({"credential", "create", "-p", "gce", "c"}), 1);
  EXPECT_TRUE(Printed("read /dev/stdin")) << f_.Out();
  // Covers the loop above as well, because all those runs talk to the same server.
  EXPECT_TRUE(credentials_.created.empty());
}

TEST_F(CredentialCommandsTest, AwsFlowAtATerminalReadsTheCredentialsFile) {
  f_.seams().stdin_is_terminal = true;
  // No credentials file exists yet, so the run must fail and name the path it looked for.
  EXPECT_EQ(Run({"credential", "create", "-p", "aws", "c"}), 1);
  EXPECT_TRUE(Printed(".aws/credentials")) << f_.Out();
  EXPECT_TRUE(credentials_.created.empty());

  // The default profile mixes upper-case key names and spaces around one equals sign; both must be
  // accepted. The prod profile holds another key, so picking up P instead of A would show.
  ASSERT_EQ(util::WriteFileAtomic(
                f_.home.path() + "/.aws/credentials",
                "[default]\nAWS_ACCESS_KEY_ID = A\nAWS_SECRET_ACCESS_KEY=B\n"
                "[prod]\naws_access_key_id=P\n",
                0600),
            nullptr);
  EXPECT_EQ(Run({"credential", "create", "-p", "aws", "c"}), 0) << f_.Out();
  ASSERT_EQ(credentials_.created.size(), 1u);
  EXPECT_EQ(DataOf(credentials_.created[0]),
            (Data{{"aws_access_key_id", "A"}, {"aws_secret_access_key", "B"}}));

  // A provider no flow knows fails at a terminal too, naming the known ones.
  EXPECT_EQ(Run({"credential", "create", "-p", "packet", "c"}), 1);
  EXPECT_TRUE(Printed("Unknown cloud provider \"packet\"")) << f_.Out();
  // The GCE and Azure flows (names in any case) stop before any call while
  // the build has no OAuth client, and say which setting is missing.
  for (const char* provider : {"gce", "azure", "GCE", "Azure"}) {
    EXPECT_EQ(Run({"credential", "create", "-p", provider, "c"}), 1);
    // The first letter, lowered, selects the expected setting: GCE gives
    // VELMORA_GCE_OAUTH_CLIENT_ID and Azure gives VELMORA_AZURE_CLIENT_ID.
    EXPECT_TRUE(
        f_.Printed(std::string("VELMORA_") +
                   (std::tolower(provider[0]) == 'g' ? "GCE_OAUTH" : "AZURE") +
                   "_CLIENT_ID"))
        << f_.Out();
  }
  // Still the single request of the successful aws run; none of the later failures sent one.
  EXPECT_EQ(credentials_.created.size(), 1u);
}

// The profile and file the AWS tools would use; temporary credentials and
// a profile that is not there end the run with the reason.
TEST_F(CredentialCommandsTest, AwsFlowTakesTheProfileTheAwsToolsWould) {
  f_.seams().stdin_is_terminal = true;
  const std::string home_file = f_.home.path() + "/.aws/credentials";
  const std::string other_file = f_.home.path() + "/elsewhere";
  // The file starts with a UTF-8 byte order mark, so the first case also proves that [default] is
  // recognised behind it. Each profile has its own key (D, P, ASIA), which lets sent_key tell
  // which one was used; sso carries a session token and so counts as temporary.
  ASSERT_EQ(util::WriteFileAtomic(
                home_file,
                "\xEF\xBB\xBF[default]\naws_access_key_id=D\n"
                "aws_secret_access_key=d\n[prod]\naws_access_key_id=P\n"
                "aws_secret_access_key=p\n[sso]\naws_access_key_id=ASIA\n"
                "aws_secret_access_key=s\naws_session_token=IQo\n",
                0600),
            nullptr);
  // Has a prod profile too, but with key O, so a run that ignored AWS_SHARED_CREDENTIALS_FILE
  // would send P and fail the check.
  ASSERT_EQ(util::WriteFileAtomic(other_file,
                                  "[prod]\naws_access_key_id=O\n"
                                  "aws_secret_access_key=o\n",
                                  0600),
            nullptr);
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    std::string sent_key;  // empty: nothing sent
    std::string message;
  };
  // In order: no variables takes default; either profile variable selects prod; AWS_PROFILE wins
  // when the two disagree; the file variable replaces the path under the home directory. The last
  // two cases must send nothing and name the profile and the file.
  const Case cases[] = {
      {{}, 0, "D", "done"},
      {{{"AWS_PROFILE", "prod"}}, 0, "P", "done"},
      {{{"AWS_DEFAULT_PROFILE", "prod"}}, 0, "P", "done"},
      {{{"AWS_PROFILE", "prod"}, {"AWS_DEFAULT_PROFILE", "default"}},
       0,
       "P",
       "done"},
      {{{"AWS_PROFILE", "prod"}, {"AWS_SHARED_CREDENTIALS_FILE", other_file}},
       0,
       "O",
       "done"},
      {{{"AWS_PROFILE", "staging"}},
       1,
       "",
       "The AWS profile staging (from AWS_PROFILE) is not in " + home_file},
      {{{"AWS_PROFILE", "sso"}},
       1,
       "",
       "The AWS profile sso in " + home_file + ": " + kTemporaryAwsCredential},
  };
  for (const Case& c : cases) {
    // Requests pile up over the loop, so each case compares with the count from just before its
    // own run.
    const size_t before = credentials_.created.size();
    for (const auto& [name, value] : c.env) f_.environ.values[name] = value;
    EXPECT_EQ(Run({"credential", "create", "-p", "aws", "c"}), c.status)
        << c.message << "\n"
        << f_.Out();
    // Removed straight after the run, or the next case would inherit this one's profile or file.
    for (const auto& [name, value] : c.env) f_.environ.values.erase(name);
    EXPECT_TRUE(Printed(c.message)) << c.message << "\n" << f_.Out();
    if (c.sent_key.empty()) {
      EXPECT_EQ(credentials_.created.size(), before);
    } else {
      ASSERT_EQ(credentials_.created.size(), before + 1);
      EXPECT_EQ(DataOf(credentials_.created.back()).at("aws_access_key_id"),
                c.sent_key);
    }
  }
}

// The piped route has its own check for a session token. The refusal must give that reason and
// must not be reported as a parse failure, which is why the absence of that text is checked too.
TEST_F(CredentialCommandsTest, PipedTemporaryAwsCredentialsAreRefused) {
  f_.SetInput(
      "[default]\naws_access_key_id=ASIA1\naws_secret_access_key=B\n"
      "aws_session_token=IQoJb3\n");
  EXPECT_EQ(Run({"credential", "create", "-p", "aws", "c"}), 1);
  EXPECT_TRUE(Printed(std::string(kTemporaryAwsCredential) + "\n")) << f_.Out();
  EXPECT_FALSE(Printed("Failed to parse")) << f_.Out();
  EXPECT_TRUE(credentials_.created.empty());
}

TEST_F(CredentialCommandsTest, UpdatePrefersTheFileAndNeedsOneSource) {
  const std::string path = f_.home.path() + "/cred.json";
  ASSERT_EQ(util::WriteFileAtomic(path, R"({"token":"from-file"})", 0600),
            nullptr);
  // Both sources are given with different tokens; the recorded request must hold from-file, so
  // --file-path wins over --credential.
  ASSERT_EQ(Run({"credential", "update", "-n", "c", "-p", "vultr", "-c",
                 R"({"token":"from-flag"})", "-f", path}),
            0)
      << f_.Out();
  // The same flags in their long --name=value form, now without a file, so the token from the flag
  // is sent.
  ASSERT_EQ(Run({"credential", "update", "--name=c", "--provider=vultr",
                 R"(--credential={"token":"from-flag"})"}),
            0);
  ASSERT_EQ(credentials_.updated.size(), 2u);
  EXPECT_EQ(DataOf(credentials_.updated[0]), (Data{{"token", "from-file"}}));
  EXPECT_EQ(DataOf(credentials_.updated[1]), (Data{{"token", "from-flag"}}));
  EXPECT_EQ(credentials_.updated[1].name(), "c");
  EXPECT_EQ(credentials_.updated[1].provider(), "vultr");

  // With neither source EnsureAlterableFlags ends the run with status 3 before anything is read or
  // sent.
  EXPECT_EQ(Run({"credential", "update", "-n", "c", "-p", "vultr"}), 3);
  EXPECT_TRUE(Printed(
      "One of flag [ --credential/--file-path ] must needs to be set."));
  // Valid JSON, but without the token field that the accepted vultr runs above carry, so it is
  // turned down as unparseable with status 1.
  EXPECT_EQ(Run({"credential", "update", "-n", "c", "-p", "vultr", "-c",
                 R"({"key":"x"})"}),
            1);
  EXPECT_TRUE(Printed("Failed to parse credentilal\n"));
  EXPECT_EQ(Run({"credential", "update", "-n", "c", "-p", "vultr", "-f",
                 f_.home.path() + "/missing"}),
            1);
  // None of the three failed runs added a request to the two successful ones.
  EXPECT_EQ(credentials_.updated.size(), 2u);
}

TEST_F(CredentialCommandsTest, DeleteNeedsAName) {
  EXPECT_EQ(Run({"credential", "delete"}), 3);
  EXPECT_TRUE(Printed("flag [name] is required but not provided."));
  EXPECT_EQ(Run({"credential", "delete", "--name=xyz"}), 0);
  ASSERT_EQ(credentials_.deleted.size(), 1u);
  EXPECT_EQ(credentials_.deleted[0].name(), "xyz");

  // From here the fake refuses: the request still arrives, but the run must print the platform's
  // message and end with status 1.
  credentials_.code = "5";
  EXPECT_EQ(Run({"credential", "delete", "-n", "gone"}), 1);
  EXPECT_TRUE(Printed("refused\n"));
}

// First lists an empty store, then two credentials, and compares the second output with a table
// built here character by character.
TEST_F(CredentialCommandsTest, ListIsACentredTableOrCredentialNotFound) {
  // With no credentials the status message is followed by the notice, and no table header is
  // drawn.
  ASSERT_EQ(Run({"credential", "list"}), 0);
  EXPECT_TRUE(Printed("done\nCredential not found\n")) << f_.Out();
  EXPECT_FALSE(Printed("CREDENTIAL NAME"));

  vc::Credential* a = credentials_.credentials.Add();
  a->set_name("mycred");
  a->set_provider("aws");
  a->set_information("Keys: a");
  a->set_modified_at(1700000000);
  vc::Credential* b = credentials_.credentials.Add();
  b->set_name("c2");
  b->set_provider("gce");
  b->set_information("Keys: b");
  b->set_modified_at(1700000000);
  // Separate output for the second run, so the first run's text cannot satisfy the table check.
  testing::FakeSeams f;
  server_.LogIn(f);
  // Main can change process-wide gflags values; the saver restores them at the end of the test so
  // that later tests start from the same settings.
  gflags::FlagSaver restore_logging_flags;
  ASSERT_EQ(f.RunToExit([&] {
    Main({"credential", "list"}, f.seams(), {});
  }),
            -1)
      << f.Out();
  const std::string details =
      "Keys: a at " + platform::FormatIn(1700000000, "UTC", "H:i", "Y-m-d");
  // The column is as wide as its longest cell; 7 is the length of the DETAILS heading, the least
  // it can be.
  const std::size_t w = std::max<std::size_t>(details.size(), 7);
  // Two more dashes than the cell width, for the single space on either side of the text.
  const std::string border =
      "+-----------------+----------+" + std::string(w + 2, '-') + "+\n";
  // Splits the free space in two and gives an odd leftover to the right: mycred in a 15-wide
  // column has 9 spaces to share, 4 left and 5 right. The text must not be longer than w, since
  // the subtraction is unsigned.
  auto centre = [&](const std::string& s) {
    const std::size_t gap = w - s.size();
    return std::string(gap / 2, ' ') + s + std::string(gap - gap / 2, ' ');
  };
  std::string details_b = details;
  // The two rows differ only in this letter, so the second cell has the same length and w holds
  // for both.
  details_b.replace(details_b.find("a at"), 1, "b");
  const std::string want = border + "| CREDENTIAL NAME | PROVIDER | " +
                           centre("DETAILS") + " |\n" + border +
                           "|     mycred      |   aws    | " + centre(details) +
                           " |\n" + border + "|       c2        |   gce    | " +
                           centre(details_b) + " |\n" + border;
  EXPECT_NE(f.Out().find(want), std::string::npos) << f.Out() << want;
}

}  // namespace
}  // namespace quorin::cli

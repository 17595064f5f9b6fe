// The onebox's platform services as a client sees them over gRPC on
// 127.0.0.1: the status codes they answer with and what their answers do.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "onebox/onebox.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"
#include "velmora/auth/v1beta1/auth.grpc.pb.h"
#include "velmora/auth/v1beta1/conduit.grpc.pb.h"
#include "velmora/kubernetes/v1beta1/cluster.grpc.pb.h"
#include "velmora/ssh/v1beta1/ssh.grpc.pb.h"

namespace onebox::services {
namespace {

namespace va = ::velmora::auth::v1beta1;
namespace k8s = ::velmora::kubernetes::v1beta1;
namespace vs = ::velmora::ssh::v1beta1;

// Starts a onebox of its own for each test, on a fresh data folder, and talks to it through a real
// channel. Tests therefore share no clusters or tokens, and may end their token without harming
// another test.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.data_dir = dir_.path() + "/data";
    std::string error;
    box_ = Onebox::Start(options, &error);
    ASSERT_NE(box_, nullptr) << error;
    std::istringstream lines(box_->Announcement());
    std::string target;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("grpc: http://", 0) == 0) target = line.substr(13);
      if (line.rfind("token: ", 0) == 0) token_ = line.substr(7);
    }
    // If no grpc line was found the target is empty and the test stops here, before a channel to
    // nowhere is made.
    ASSERT_EQ(target.rfind("127.0.0.1:", 0), 0u) << target;
    channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and box_ is null when the
    // start failed.
    if (box_) box_->Stop();
  }

  // Builds a new context for every call, since gRPC does not allow a ClientContext to be used for
  // a second RPC. The credential is "onebox:" and the token behind the Bearer scheme; the deadline
  // keeps a hanging server from hanging the test.
  std::unique_ptr<grpc::ClientContext> Context(const std::string& token) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->AddMetadata("authorization", "Bearer onebox:" + token);
    context->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::seconds(30));
    return context;
  }

  // The status code of a cluster creation with these node counts.
  std::string CreateCode(const std::string& name,
                         std::initializer_list<std::int64_t> counts) {
    k8s::ClusterCreateRequest request;
    request.set_name(name);
    request.set_provider("aws");
    request.set_zone("us-east-1a");
    (*request.mutable_cloud_credential_data())["aws_access_key_id"] = "A";
    (*request.mutable_cloud_credential_data())["aws_secret_access_key"] = "B";
    for (std::int64_t count : counts) {
      k8s::InstanceGroup* group = request.add_node_groups();
      group->set_sku("t3.small");
      group->set_count(count);
    }
    ::velmora::dtypes::LongRunningResponse response;
    auto stub = k8s::Clusters::NewStub(channel_);
    // ok() speaks only for the RPC itself. A refusal by the service comes in the response's own
    // status, so this holds for refused counts too.
    EXPECT_TRUE(stub->Create(Context(token_).get(), request, &response).ok());
    return response.status().code();
  }

  quorin::testing::TempDir dir_;
  std::unique_ptr<Onebox> box_;
  std::string token_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Shows first that the token works, so that the "2" after the logout can only come from the
// logout.
TEST_F(ServicesTest, LogoutEndsTheToken) {
  auto conduit = va::Conduit::NewStub(channel_);
  auto auth = va::Authentication::NewStub(channel_);
  va::ConduitWhoAmIResponse who;
  ASSERT_TRUE(conduit->WhoAmI(Context(token_).get(), {}, &who).ok());
  ASSERT_EQ(who.status().code(), "0");

  // The caller is authenticated here, so the refusal is about the token named in the request. The
  // logout that follows still succeeds, which shows that this attempt did not end the caller's own
  // token.
  va::LogoutRequest other;
  other.set_namespace_("onebox");
  other.set_token("api-not-this-one");
  va::LogoutResponse refused;
  ASSERT_TRUE(auth->Logout(Context(token_).get(), other, &refused).ok());
  EXPECT_EQ(refused.status().code(), "2");

  va::LogoutRequest request;
  request.set_namespace_("onebox");
  request.set_token(token_);
  va::LogoutResponse response;
  ASSERT_TRUE(auth->Logout(Context(token_).get(), request, &response).ok());
  EXPECT_EQ(response.status().code(), "0");
  EXPECT_EQ(response.status().message(), "Logged out.");

  va::ConduitWhoAmIResponse after;
  ASSERT_TRUE(conduit->WhoAmI(Context(token_).get(), {}, &after).ok());
  EXPECT_EQ(after.status().code(), "2") << "the token still works";
  // Repeating the very request that succeeded now fails, because the token it authenticates with
  // has ended.
  va::LogoutResponse again;
  ASSERT_TRUE(auth->Logout(Context(token_).get(), request, &again).ok());
  EXPECT_EQ(again.status().code(), "2");
}

TEST_F(ServicesTest, NodeCountsBeyondWhatAListHoldsAreRefused) {
  // Held in 64 bits so that kMost + 1 is 2147483648 and does not overflow in the test itself.
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::initializer_list<std::int64_t> counts;
    const char* code;
  };
  // The limit applies to the sum over all groups: kMost and 1 each fit but make 2147483648
  // together, while kMost - 2 and 2 make exactly 2147483647 and pass. Two kHuge counts exceed even
  // 64 bits, so a plain addition before the comparison would not catch them.
  const Case cases[] = {
      {"huge", {kHuge}, "3"},        {"one-past", {kMost + 1}, "3"},
      {"sum-past", {kMost, 1}, "3"}, {"sum-overflows", {kHuge, kHuge}, "3"},
      {"most", {kMost - 2, 2}, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateCode(c.name, c.counts), c.code) << c.name;
  }
  // Only the accepted cluster is listed, so the refused creations left no row behind, and its
  // count comes back undiminished at the 32-bit limit.
  k8s::ClusterListResponse list;
  auto stub = k8s::Clusters::NewStub(channel_);
  ASSERT_TRUE(stub->List(Context(token_).get(), {}, &list).ok());
  ASSERT_EQ(list.clusters_size(), 1);
  EXPECT_EQ(list.clusters(0).name(), "most");
  EXPECT_EQ(list.clusters(0).node_count(), kMost);

  // Changing an existing cluster's count must meet the same limit as creating one.
  for (std::int64_t count : {kMost + 1, kHuge}) {
    k8s::ClusterReconfigureRequest change;
    change.set_name("most");
    change.set_count(count);
    ::velmora::dtypes::LongRunningResponse changed;
    ASSERT_TRUE(
        stub->Reconfigure(Context(token_).get(), change, &changed).ok());
    EXPECT_EQ(changed.status().code(), "3") << count;
  }
}

// The codes of the shared status table: PERMISSION_DENIED is 4, INTERNAL 7.
TEST_F(ServicesTest, SshAnswersWithTheSharedStatusCodes) {
  // The cluster has to exist in the database, because the service looks there before it opens the
  // JSON file.
  ASSERT_EQ(CreateCode("web", {1}), "0");
  const std::string ssh_dir = dir_.path() + "/data/ssh";
  ASSERT_EQ(quorin::util::MakeDirs(ssh_dir, 0700), nullptr);
  // The first raw string ends just after the opening quote of the key path, so that the temporary
  // folder can be spliced into the JSON value. The key file is never created, which leads to the
  // INTERNAL case below.
  ASSERT_EQ(quorin::util::WriteFileAtomic(
                ssh_dir + "/web.json",
                R"({"addr":"127.0.0.1","port":22,"user":"core",
                    "private_key_file":")" +
                    dir_.path() + R"(/missing-key"})",
                0600),
            nullptr);
  struct Case {
    const char* space;
    const char* cluster;
    const char* instance;
    const char* code;
    const char* status;
  };
  // Each row gets one check further than a row that fails earlier: the wrong namespace is refused
  // although "web" exists, then the unknown cluster, then the empty instance name. The last row
  // passes them all, since the JSON has no "instances" list, and fails on reading the key.
  const Case cases[] = {
      {"another-team", "web", "node-1", "4", "PERMISSION_DENIED"},
      {"onebox", "nowhere", "node-1", "5", "NOT_FOUND"},
      {"onebox", "web", "", "5", "NOT_FOUND"},
      {"onebox", "web", "node-1", "7", "INTERNAL"},
  };
  auto stub = vs::SSH::NewStub(channel_);
  for (const Case& c : cases) {
    vs::SSHGetRequest request;
    request.set_namespace_(c.space);
    request.set_cluster_name(c.cluster);
    request.set_instance_name(c.instance);
    vs::SSHGetResponse response;
    ASSERT_TRUE(stub->Get(Context(token_).get(), request, &response).ok());
    EXPECT_EQ(response.status().code(), c.code) << c.space << " " << c.cluster;
    EXPECT_EQ(response.status().status(), c.status) << c.cluster;
  }
  // With a valid token this request would be answered with "7"; the "2" shows that the caller is
  // checked before anything else.
  vs::SSHGetRequest request;
  request.set_namespace_("onebox");
  request.set_cluster_name("web");
  request.set_instance_name("node-1");
  vs::SSHGetResponse response;
  ASSERT_TRUE(stub->Get(Context("api-wrong").get(), request, &response).ok());
  EXPECT_EQ(response.status().code(), "2");
}

}  // namespace
}  // namespace onebox::services

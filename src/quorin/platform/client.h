#pragma once

// The platform API client: one gRPC connection to an API server and a typed
// stub for every platform service. Every call made with a context from
// Context() carries the credential as exactly one "authorization" metadata
// entry, on TLS and plaintext connections alike.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"
#include "velmora/auth/v1beta1/auth.grpc.pb.h"
#include "velmora/auth/v1beta1/conduit.grpc.pb.h"
#include "velmora/auth/v1beta1/project.grpc.pb.h"
#include "velmora/certificate/v1beta1/certificate.grpc.pb.h"
#include "velmora/ci/v1beta1/agent.grpc.pb.h"
#include "velmora/ci/v1beta1/metadata.grpc.pb.h"
#include "velmora/credential/v1beta1/credential.grpc.pb.h"
#include "velmora/health/health.grpc.pb.h"
#include "velmora/kubernetes/v1beta1/cluster.grpc.pb.h"
#include "velmora/kubernetes/v1beta1/incident.grpc.pb.h"
#include "velmora/kubernetes/v1beta1/loadbalancer.grpc.pb.h"
#include "velmora/kubernetes/v1beta1/metadata.grpc.pb.h"
#include "velmora/kubernetes/v1beta2/client.grpc.pb.h"
#include "velmora/kubernetes/v1beta2/disk.grpc.pb.h"
#include "velmora/mailinglist/v1beta1/mailinglist.grpc.pb.h"
#include "velmora/namespace/v1beta1/team.grpc.pb.h"
#include "velmora/operation/v1beta1/operation.grpc.pb.h"
#include "velmora/ssh/v1beta1/ssh.grpc.pb.h"
#include "velmora/storvik/v1beta1/artifact.grpc.pb.h"
#include "velmora/storvik/v1beta1/version.grpc.pb.h"

namespace quorin::platform {

// The credential sent with every call.
struct CallAuth {
  std::string Namespace;  // team id
  std::string Username;
  std::string AuthType;  // "Bearer" or "Basic"
  std::string Secret;    // token or password

  // The "authorization" metadata value.
  std::string MetadataValue() const;
};

// Base64 of "<namespace>.<user>:<password>".
std::string BasicEncode(const std::string& ns, const std::string& user,
                        const std::string& password);

struct ClientOption {
  std::string Endpoint;  // "[http://|https://]host:port"
  std::chrono::milliseconds timeout{0};
  std::optional<CallAuth> auth;
  bool tlsEnabled = false;
  std::string userAgent;
  bool tracing = false;

  ClientOption& BearerAuth(const std::string& ns, const std::string& token);
  ClientOption& BasicAuth(const std::string& ns, const std::string& user,
                          const std::string& password);
  ClientOption& UserAgent(const std::string& text);
  ClientOption& Timeout(std::chrono::milliseconds d);
  ClientOption& Trace();
};

// Where and how to dial, derived from the options.
struct DialPlan {
  std::string target;       // host:port
  std::string server_name;  // expected TLS name; empty for plaintext
  bool tls = false;
};
Result<DialPlan> PlanDial(const std::string& endpoint);

class Client {
 public:
  template <typename Service>
  using StubOf = std::unique_ptr<typename Service::Stub>;

  struct StorvikGroup {
    StubOf<velmora::storvik::v1beta1::Artifacts> artifacts;
    StubOf<velmora::storvik::v1beta1::Versions> versions;
    velmora::storvik::v1beta1::Artifacts::Stub& Artifacts() {
      return *artifacts;
    }
    velmora::storvik::v1beta1::Versions::Stub& Versions() { return *versions; }
  };
  struct AuthenticationGroup {
    StubOf<velmora::auth::v1beta1::Authentication> authentication;
    StubOf<velmora::auth::v1beta1::Conduit> conduit;
    StubOf<velmora::auth::v1beta1::Projects> project;
    velmora::auth::v1beta1::Authentication::Stub& Authentication() {
      return *authentication;
    }
    velmora::auth::v1beta1::Conduit::Stub& Conduit() { return *conduit; }
    velmora::auth::v1beta1::Projects::Stub& Project() { return *project; }
  };
  struct CAGroup {
    StubOf<velmora::certificate::v1beta1::Certificates> certificates;
    velmora::certificate::v1beta1::Certificates::Stub& CertificatesClient() {
      return *certificates;
    }
  };
  struct CIGroup {
    StubOf<velmora::ci::v1beta1::Agents> agents;
    StubOf<velmora::ci::v1beta1::Metadata> metadata;
    velmora::ci::v1beta1::Agents::Stub& Agents() { return *agents; }
    velmora::ci::v1beta1::Metadata::Stub& Metadata() { return *metadata; }
  };
  struct KubernetesV1beta1Group {
    StubOf<velmora::kubernetes::v1beta1::Clusters> cluster;
    StubOf<velmora::kubernetes::v1beta1::Incidents> incident;
    StubOf<velmora::kubernetes::v1beta1::LoadBalancers> load_balancer;
    StubOf<velmora::kubernetes::v1beta1::Metadata> metadata;
    velmora::kubernetes::v1beta1::Clusters::Stub& Cluster() { return *cluster; }
    velmora::kubernetes::v1beta1::Incidents::Stub& Incident() {
      return *incident;
    }
    velmora::kubernetes::v1beta1::LoadBalancers::Stub& LoadBalancer() {
      return *load_balancer;
    }
    velmora::kubernetes::v1beta1::Metadata::Stub& Metadata() {
      return *metadata;
    }
  };
  struct KubernetesV1beta2Group {
    StubOf<velmora::kubernetes::v1beta2::Clients> client;
    StubOf<velmora::kubernetes::v1beta2::Disks> disk;
    velmora::kubernetes::v1beta2::Clients::Stub& Client() { return *client; }
    velmora::kubernetes::v1beta2::Disks::Stub& Disk() { return *disk; }
  };
  struct KubernetesGroup {
    KubernetesV1beta1Group v1beta1;
    KubernetesV1beta2Group v1beta2;
    KubernetesV1beta1Group& V1beta1() { return v1beta1; }
    KubernetesV1beta2Group& V1beta2() { return v1beta2; }
  };
  struct NamespaceGroup {
    StubOf<velmora::namespace_::v1beta1::Teams> team;
    velmora::namespace_::v1beta1::Teams::Stub& Team() { return *team; }
  };

  // Applies the options and dials lazily: an unreachable server shows up
  // only when a call is made.
  static Result<std::unique_ptr<Client>> New(ChannelFactory& channels,
                                             const Environ& environ,
                                             const ClientOption& option);

  // A context for one call: the credential attached, and a deadline (the
  // GRPC_CALL_TIMEOUT_MS setting) so a silent server cannot hold the command.
  std::unique_ptr<grpc::ClientContext> Context() const;
  // A failed call as an error value; one the server's silence or absence
  // caused names the server.
  Error CallError(const grpc::Status& status) const;
  // host:port dialled.
  const std::string& Target() const { return target_; }
  void Close();

  velmora::credential::v1beta1::Credentials::Stub& CloudCredential() {
    return *cloud_credential_;
  }
  velmora::health::Health::Stub& Health() { return *health_; }
  velmora::mailinglist::v1beta1::MailingList::Stub& MailingList() {
    return *mailing_list_;
  }
  velmora::operation::v1beta1::Operations::Stub& Operation() {
    return *operation_;
  }
  velmora::ssh::v1beta1::SSH::Stub& SSH() { return *ssh_; }
  StorvikGroup& Storvik() { return storvik_; }
  AuthenticationGroup& Authentication() { return authentication_; }
  CAGroup& CA() { return ca_; }
  CIGroup& CI() { return ci_; }
  KubernetesGroup& Kubernetes() { return kubernetes_; }
  NamespaceGroup& Namespace() { return namespace_; }
  const std::shared_ptr<grpc::Channel>& Connection() const { return channel_; }

 private:
  Client() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  std::chrono::milliseconds call_timeout_{0};
  std::optional<CallAuth> auth_;
  StubOf<velmora::credential::v1beta1::Credentials> cloud_credential_;
  StubOf<velmora::health::Health> health_;
  StubOf<velmora::mailinglist::v1beta1::MailingList> mailing_list_;
  StubOf<velmora::operation::v1beta1::Operations> operation_;
  StubOf<velmora::ssh::v1beta1::SSH> ssh_;
  StorvikGroup storvik_;
  AuthenticationGroup authentication_;
  CAGroup ca_;
  CIGroup ci_;
  KubernetesGroup kubernetes_;
  NamespaceGroup namespace_;
};

// From the current login of the login store, with a bearer credential.
Result<std::unique_ptr<Client>> ClientFor(Seams& seams,
                                          const std::string& user_agent);
// The same, ending the process on an error.
std::unique_ptr<Client> ClientOrDie(Seams& seams,
                                    const std::string& user_agent);

// The program's own user agent, "quorin/<version>".
std::string ProgramUserAgent();
Result<std::unique_ptr<Client>> ClientFor(Seams& seams);
std::unique_ptr<Client> ClientOrDie(Seams& seams);

}  // namespace quorin::platform

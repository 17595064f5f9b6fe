/*
 * Builds the whole server in one fixed order and takes it down so that users go before what they
 * use. Start opens the state, ensures the team and repositories, loads the TLS material, then
 * brings up the HTTP, Kubernetes and gRPC listeners. These share one State, and conduit and the
 * gRPC services also get a pointer to one Endpoints struct, filled in as ports become known. When
 * a step fails, Start returns null and the destructor's Stop cleans up whatever was already built.
 */
#include "onebox/onebox.h"

#include <filesystem>
#include <system_error>

#include "onebox/conduit/conduit_server.h"
#include "onebox/file_util.h"
#include "onebox/http_server.h"
#include "onebox/kube_api.h"
#include "onebox/release_store.h"
#include "onebox/repository_store.h"
#include "onebox/server.h"
#include "onebox/services/registry.h"
#include "onebox/state.h"
#include "onebox/storvik_composer.h"
#include "onebox/tls.h"

namespace onebox {
namespace {

// Printed so that clients can be pointed at it; relative paths would break
// as soon as the client runs elsewhere.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  // Normalising works on the text alone and does not resolve symlinks. From "/srv", "./a/../box/"
  // becomes "/srv/box/", and the loop then drops the slash; the size test keeps a bare "/" intact.
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Defined here rather than in the header, where the unique_ptr members' classes are only
// forward-declared and could not be deleted.
Onebox::Onebox() = default;

Onebox::~Onebox() { Stop(); }

std::unique_ptr<Onebox> Onebox::Start(const Options& options,
                                      std::string* error) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Onebox> box(new Onebox());
  const std::string data_dir = AbsolutePath(options.data_dir);
  *error = MakeDirs(data_dir, 0700);
  if (!error->empty()) return nullptr;

  box->state_ = State::Open(data_dir, error);
  if (box->state_ == nullptr) return nullptr;
  std::optional<TeamAdmin> admin =
      box->state_->EnsureTeam(options.team_id, error);
  if (!admin.has_value()) return nullptr;
  box->token_ = admin->token;
  for (const RepositoryOption& repository : options.repositories) {
    if (!RegisterRepository(*box->state_, options.team_id, repository.name,
                            CallsignForName(repository.name),
                            repository.remote_uri, error)) {
      return nullptr;
    }
  }

  std::optional<TlsMaterial> tls = LoadOrCreateTls(data_dir, error);
  if (!tls.has_value()) return nullptr;
  box->ca_cert_path_ = tls->ca_cert_path;

  // Conduit keeps working with this address while the ports are filled in below, so endpoints_
  // must not move. The box lives on the heap and cannot be copied.
  box->conduit_ = std::make_unique<conduit::ConduitServer>(
      box->state_.get(), options.team_id, &box->endpoints_);
  HttpLimits limits;
  limits.max_body_bytes = options.max_body_bytes;
  limits.request_seconds = options.request_seconds;
  limits.max_connections = options.max_connections;
  limits.max_connections_per_address = options.max_connections_per_address;
  box->http_ = std::make_unique<HttpServer>(limits);
  box->conduit_->Mount(*box->http_);
  MountReleaseStore(*box->http_, data_dir + "/releases");
  MountStorvikComposer(*box->http_, box->state_.get(), options.team_id);
  // Handlers are mounted before listening, so the first request already finds them. The port is
  // read back because the option may be 0, which leaves the choice to the system.
  if (!box->http_->Listen(options.http_port, error)) return nullptr;
  box->endpoints_.http_port = box->http_->port();

  // The clusters' Kubernetes API, over TLS with the gRPC side's identity.
  box->kube_ = std::make_unique<HttpServer>(limits);
  box->kube_->UseTls(tls->server_cert_pem, tls->server_key_pem);
  MountKubeApi(*box->kube_, box->state_.get(), options.team_id, data_dir);
  // There is no option for this port: it is always picked by the system, and clients learn it from
  // the announcement.
  if (!box->kube_->Listen(0, error)) return nullptr;
  box->endpoints_.kube_port = box->kube_->port();

  services::ServiceEnv env;
  env.state = box->state_.get();
  env.team_id = options.team_id;
  env.endpoints = &box->endpoints_;
  env.ca_cert_pem = tls->ca_cert_pem;
  env.ci_provider = options.ci_provider;
  env.ci_server_url = options.ci_server_url;
  // An unset namespace falls back to the team id, but one set to an empty string stays empty.
  env.ci_namespace = options.ci_namespace.value_or(options.team_id);
  env.data_dir = data_dir;
  box->grpc_ = GrpcServer::Start(env, options.grpc_port, options.grpcs_port,
                                 *tls, error);
  if (box->grpc_ == nullptr) return nullptr;
  box->endpoints_.grpc_port = box->grpc_->plaintext_port();
  box->endpoints_.grpcs_port = box->grpc_->tls_port();
  return box;
}

std::string Onebox::Announcement() const {
  return "grpc: http://" + Endpoints::HostPort(endpoints_.grpc_port) + "\n" +
         "grpcs: https://" + Endpoints::HostPort(endpoints_.grpcs_port) + "\n" +
         "ca: " + ca_cert_path_ + "\n" + "conduit: http://" +
         Endpoints::HostPort(endpoints_.http_port) + "\n" + "kube: https://" +
         Endpoints::HostPort(endpoints_.kube_port) + "\n" + "token: " + token_ +
         "\n" + "ready\n";
}

// All listeners stop before anything is freed. Conduit outlives the HTTP server its handlers are
// mounted on, and the state goes last. The null tests cover both a half-finished Start and a
// second call.
void Onebox::Stop() {
  if (grpc_ != nullptr) grpc_->Shutdown();
  if (http_ != nullptr) http_->Stop();
  if (kube_ != nullptr) kube_->Stop();
  grpc_.reset();
  http_.reset();
  kube_.reset();
  conduit_.reset();
  state_.reset();
}

}  // namespace onebox

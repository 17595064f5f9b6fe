/*
 * Turns the current login, or a set of options, into a gRPC client for the platform API. ClientFor
 * reads the login store and fills the options; Client::New plans the dial from the endpoint, picks
 * TLS or plaintext credentials, creates one channel through the factory and builds every stub on
 * it. For each call the caller takes a context from Context(), which adds the credential and a
 * deadline, and hands the resulting status to CallError(), which names the server when it was
 * silent or out of reach. Log lines of the gRPC library are sent to the program's own log.
 */
#include "quorin/platform/client.h"

#include <grpc/grpc_security_constants.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/stat.h>

#include <cerrno>

#include "quorin/diag/log.h"
#include "quorin/login/store.h"
#include "quorin/platform/grpc_logging.h"
#include "quorin/platform/rpc_error.h"
#include "quorin/platform/server_trust.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

// Declared by hand with C linkage, which has to match the library's symbol for the program to
// link. Client::New calls it when tracing is asked for.
extern "C" int grpc_tracer_set_enabled(const char* name, int enabled);

namespace quorin::platform {
namespace {

// Adds the credential to each call. It asks for no secure transport, so the
// entry is sent on plaintext connections too.
class CallCredentialPlugin : public grpc::MetadataCredentialsPlugin {
 public:
  explicit CallCredentialPlugin(std::string value) : value_(std::move(value)) {}
  // GetMetadata only copies a string, so gRPC may call it directly instead of handing it to a
  // thread pool.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "quorin"; }
  grpc::Status GetMetadata(
      grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
      std::multimap<grpc::string, grpc::string>* metadata) override {
    // gRPC accepts metadata keys in lower case only.
    metadata->emplace("authorization", value_);
    return grpc::Status::OK;
  }
  // Never the secret.
  grpc::string DebugString() override { return "quorin call credential"; }

 private:
  std::string value_;
};

// host:port split at the last colon, brackets around an IPv6 host kept out.
bool SplitHostPort(const std::string& addr, std::string* host) {
  // "[::1]:443" gives the host "::1". "[::1]" is refused, since a colon must follow the bracket.
  // On a refusal `host` is left untouched.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() ||
        addr[close + 1] != ':') {
      return false;
    }
    *host = addr.substr(1, close - 1);
    return true;
  }
  // Without brackets exactly one colon is allowed: "api.example:443" gives "api.example", while
  // "api.example" and a bare "::1" are refused. The port's text is not checked, so "api.example:"
  // passes too.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return false;
  *host = addr.substr(0, colon);
  return true;
}

// Each stub keeps its own shared reference to the channel, so all of them use the same connection.
template <typename Service>
Client::StubOf<Service> StubFor(const std::shared_ptr<grpc::Channel>& ch) {
  return Service::NewStub(ch);
}

}  // namespace

// Namespace "acme", user "bob" and password "pw" are encoded as "acme.bob:pw".
std::string BasicEncode(const std::string& ns, const std::string& user,
                        const std::string& password) {
  return util::Base64Encode(ns + "." + user + ":" + password);
}

// Every type other than exactly "Basic" takes the bearer form, in which the user name plays no
// part: namespace "acme" and secret "t" give "Bearer acme:t".
std::string CallAuth::MetadataValue() const {
  if (AuthType == "Basic") {
    return "Basic " + BasicEncode(Namespace, Username, Secret);
  }
  return "Bearer " + Namespace + ":" + Secret;
}

ClientOption& ClientOption::BearerAuth(const std::string& ns,
                                       const std::string& token) {
  // The values follow the field order of CallAuth: namespace, user, type, secret. All four are
  // strings, so a swapped pair would still compile. A credential set earlier is replaced, so the
  // last of BearerAuth and BasicAuth wins.
  auth = CallAuth{ns, "", "Bearer", token};
  return *this;
}

ClientOption& ClientOption::BasicAuth(const std::string& ns,
                                      const std::string& user,
                                      const std::string& password) {
  auth = CallAuth{ns, user, "Basic", password};
  return *this;
}

ClientOption& ClientOption::UserAgent(const std::string& text) {
  userAgent = text;
  return *this;
}

// Becomes the channel's minimum reconnect backoff in Client::New, not the deadline of a call.
ClientOption& ClientOption::Timeout(std::chrono::milliseconds d) {
  timeout = d;
  return *this;
}

// Only records the wish; tracing is switched on when Client::New sees the flag.
ClientOption& ClientOption::Trace() {
  tracing = true;
  return *this;
}

Result<DialPlan> PlanDial(const std::string& endpoint) {
  DialPlan plan;
  std::string rest = endpoint;
  if (util::StartsWith(rest, "http://")) {
    rest = rest.substr(7);
  } else if (util::StartsWith(rest, "https://")) {
    rest = rest.substr(8);
    plan.tls = true;
  }
  std::string host;
  if (!SplitHostPort(rest, &host)) {
    // Dialling a TLS address in the clear would send the credential bare.
    if (plan.tls)
      return MakeError("address " + rest + ": missing port in address");
    // A plaintext address that does not split is passed on as it stands, leaving its reading to
    // gRPC.
    plan.target = rest;
    return plan;
  }
  plan.target = rest;
  if (plan.tls) plan.server_name = host;
  return plan;
}

Result<std::unique_ptr<Client>> Client::New(ChannelFactory& channels,
                                            const Environ& environ,
                                            const ClientOption& option) {
  // Planned first, so that an endpoint that cannot be dialled ends here, before a channel or any
  // process-wide setting is touched.
  Result<DialPlan> plan = PlanDial(option.Endpoint);
  if (!plan.ok()) return plan.error();

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;
  if (plan->tls) {
    credentials =
        VerifyingTlsCredentials(plan->server_name, TrustRootsFrom(environ));
    // The handshake is checked against the host without port or brackets, the same name the
    // credentials were built with.
    args.SetSslTargetNameOverride(plan->server_name);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  // Zero, the default, leaves gRPC's own backoff in place.
  if (option.timeout.count() > 0) {
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(option.timeout.count()));
  }
  if (!option.userAgent.empty()) args.SetUserAgentPrefix(option.userAgent);
  // Applies to the whole process, not just to this channel, and nothing here turns it off again.
  if (option.tracing) grpc_tracer_set_enabled("all", 1);

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Client> client(new Client());
  client->auth_ = option.auth;
  client->target_ = plan->target;
  client->call_timeout_ = std::chrono::milliseconds(
      settings::GetPositive(environ, settings::Setting::GRPC_CALL_TIMEOUT_MS));
  client->channel_ = channels.Create(plan->target, credentials, args);
  // Checked before the stubs are built, as each of them would otherwise hold a null channel.
  if (!client->channel_)
    return MakeError("cannot create a channel to " + plan->target);
  const auto& ch = client->channel_;
  client->cloud_credential_ =
      StubFor<velmora::credential::v1beta1::Credentials>(ch);
  client->health_ = StubFor<velmora::health::Health>(ch);
  client->mailing_list_ =
      StubFor<velmora::mailinglist::v1beta1::MailingList>(ch);
  client->operation_ = StubFor<velmora::operation::v1beta1::Operations>(ch);
  client->ssh_ = StubFor<velmora::ssh::v1beta1::SSH>(ch);
  client->storvik_.artifacts =
      StubFor<velmora::storvik::v1beta1::Artifacts>(ch);
  client->storvik_.versions = StubFor<velmora::storvik::v1beta1::Versions>(ch);
  client->authentication_.authentication =
      StubFor<velmora::auth::v1beta1::Authentication>(ch);
  client->authentication_.conduit =
      StubFor<velmora::auth::v1beta1::Conduit>(ch);
  client->authentication_.project =
      StubFor<velmora::auth::v1beta1::Projects>(ch);
  client->ca_.certificates =
      StubFor<velmora::certificate::v1beta1::Certificates>(ch);
  client->ci_.agents = StubFor<velmora::ci::v1beta1::Agents>(ch);
  client->ci_.metadata = StubFor<velmora::ci::v1beta1::Metadata>(ch);
  auto& v1beta1 = client->kubernetes_.v1beta1;
  v1beta1.cluster = StubFor<velmora::kubernetes::v1beta1::Clusters>(ch);
  v1beta1.incident = StubFor<velmora::kubernetes::v1beta1::Incidents>(ch);
  v1beta1.load_balancer =
      StubFor<velmora::kubernetes::v1beta1::LoadBalancers>(ch);
  v1beta1.metadata = StubFor<velmora::kubernetes::v1beta1::Metadata>(ch);
  auto& v1beta2 = client->kubernetes_.v1beta2;
  v1beta2.client = StubFor<velmora::kubernetes::v1beta2::Clients>(ch);
  v1beta2.disk = StubFor<velmora::kubernetes::v1beta2::Disks>(ch);
  client->namespace_.team = StubFor<velmora::namespace_::v1beta1::Teams>(ch);
  return client;
}

// The deadline is a point in time counted from here, so take the context right before the call.
// gRPC allows a context to serve one call only, so each call, a retry included, needs a new one.
std::unique_ptr<grpc::ClientContext> Client::Context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + call_timeout_);
  if (auth_) {
    // GRPC_SECURITY_NONE lowers the level the credential demands of the connection; with gRPC's
    // default level, calls on a plaintext channel would fail. A client without a credential skips
    // this and sends no entry.
    context->set_credentials(grpc::experimental::MetadataCredentialsFromPlugin(
        std::make_unique<CallCredentialPlugin>(auth_->MetadataValue()),
        GRPC_SECURITY_NONE));
  }
  return context;
}

// Drops the client's own reference only: Connection() is null afterwards, while the stubs still
// hold theirs.
void Client::Close() { channel_.reset(); }

// A successful status gives a null error. The time quoted for a missed deadline is the client's
// own call timeout, so it fits calls made with a context from Context().
Error Client::CallError(const grpc::Status& status) const {
  Error err = RpcError(status);
  if (!err) return nullptr;
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return MakeError(err->Text() + " (the API server " + target_ +
                       " did not answer within " +
                       std::to_string(call_timeout_.count()) + " ms)");
    case grpc::StatusCode::UNAVAILABLE:
      return MakeError(err->Text() + " (the API server " + target_ +
                       " cannot be reached)");
    default:
      return err;
  }
}

// Sets one handler for the whole process; calling this again just sets the same one. The handler
// captures nothing, because gRPC takes a plain function pointer.
void RouteGrpcLogging() {
  // The library's lines (a resolver's complaint, say) are ours to show or
  // not: at -v 1 for its errors, at -v 3 for the rest, never on their own.
  gpr_set_log_function([](gpr_log_func_args* args) {
    const diag::SourceLocation where{args->file, args->line, ""};
    const std::string text = std::string("grpc: ") + args->message;
    // Only the library's error severity is logged as an error; its info and debug lines both go
    // out as info.
    if (args->severity == GPR_LOG_SEVERITY_ERROR) {
      diag::log::Error({text}, where);
    } else {
      diag::log::Infof(text, where);
    }
  });
}

Result<std::unique_ptr<Client>> ClientFor(Seams& seams,
                                          const std::string& user_agent) {
  Result<login::Quorinrc> rc = login::LoadQuorinrc(seams);
  if (!rc.ok()) {
    // A first command before any login: the file's error alone does not
    // say what to do.
    struct stat st;
    const std::string path = login::QuorinrcPath(seams);
    // Tells a missing file from one that could not be read or decoded. Only the missing one gets
    // the advice to log in added; the other errors are returned as they are.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return MakeError(rc.error()->Text() + "\n" + login::kAuthRequiredMessage);
    }
    return rc.error();
  }
  // GetAuth also switches seams.env to the login's environment, so this happens even if creating
  // the client fails later. A store that loads but has no current login yields the plain login
  // message.
  std::optional<login::Auth> auth = login::GetAuth(seams, rc.value());
  if (!auth) return MakeError(login::kAuthRequiredMessage);
  ClientOption option;
  option.Endpoint = auth->ApiServer;
  option.BearerAuth(auth->TeamId, auth->Token);
  if (!user_agent.empty()) option.UserAgent(user_agent);
  // Done before the client exists, so that the lines gRPC writes while creating the channel go
  // through the handler too.
  RouteGrpcLogging();
  return Client::New(*seams.channels, *seams.environ, option);
}

std::unique_ptr<Client> ClientOrDie(Seams& seams,
                                    const std::string& user_agent) {
  Result<std::unique_ptr<Client>> client = ClientFor(seams, user_agent);
  // Has to come before value(), which has a client to give only when there was no error.
  term::ExitOnError(seams, client.error());
  return std::move(client).value();
}

std::string ProgramUserAgent() { return "quorin/" + CurrentBuild().version; }

Result<std::unique_ptr<Client>> ClientFor(Seams& seams) {
  return ClientFor(seams, ProgramUserAgent());
}

std::unique_ptr<Client> ClientOrDie(Seams& seams) {
  return ClientOrDie(seams, ProgramUserAgent());
}

}  // namespace quorin::platform

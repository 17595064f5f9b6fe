/*
 * Turns an API server address into the environment and network addresses a login needs. Two
 * configured addresses are matched first and answered from settings; any other address gets one
 * health call, whose metadata is copied into the result. A client that cannot be built, a failed
 * call and an answer without network details each come back as an error for the caller to report.
 */
#include "quorin/account/server_check.h"

#include "quorin/platform/client.h"
#include "quorin/platform/rpc_error.h"
#include "quorin/util/build_info.h"
#include "quorin/util/settings.h"

namespace quorin::account {
namespace {

using settings::Setting;

// Leaves team_id empty: Login asks the user for the team when the environment is prod or qa.
ServerInfo Known(const Environ& environ, const char* env, Setting cluster,
                 Setting public_domain, Setting team) {
  ServerInfo info{login::Environment(env), {}};
  info.network.ClusterUrls = {"https", settings::Get(environ, cluster)};
  info.network.PublicUrls = {"https", settings::Get(environ, public_domain)};
  info.network.TeamUrls = {"https", settings::Get(environ, team)};
  return info;
}

login::URLBase FromMessage(const velmora::health::URLBase& base) {
  return {base.scheme(), base.base_addr()};
}

}  // namespace

Result<ServerInfo> checkApiServer(Seams& seams, const std::string& address) {
  const Environ& environ = *seams.environ;
  // The match is on the exact text, so the same address written differently, for example with an
  // added slash, goes on to the health call.
  if (address == login::Environment("prod").APIServer(environ).value()) {
    return Known(environ, "prod", Setting::PROD_CLUSTER_DOMAIN,
                 Setting::PROD_PUBLIC_DOMAIN, Setting::PROD_TEAM_DOMAIN);
  }
  if (address == login::Environment("qa").APIServer(environ).value()) {
    return Known(environ, "qa", Setting::QA_CLUSTER_DOMAIN,
                 Setting::QA_PUBLIC_DOMAIN, Setting::QA_TEAM_DOMAIN);
  }
  platform::ClientOption option;
  option.Endpoint = address;
  option.UserAgent("velmora/quorin " + CurrentBuild().version);
  auto client = platform::Client::New(*seams.channels, environ, option);
  if (!client.ok()) return client.error();
  velmora::health::StatusResponse response;
  auto context = client.value()->Context();
  grpc::Status status =
      client.value()->Health().Status(context.get(), {}, &response);
  if (Error err = platform::RpcError(status)) return err;
  // A server that does not describe its network cannot be logged in to.
  if (!response.has_metadata() || !response.metadata().has_net_config()) {
    return MakeError("the server did not describe its network");
  }
  // Protobuf getters return empty defaults for unset fields, so without the check above a login
  // would be built with blank addresses.
  const auto& net = response.metadata().net_config();
  ServerInfo info;
  info.env = login::FromString(response.metadata().env(),
                               login::InCluster(environ, *seams.files));
  info.network.ClusterUrls = FromMessage(net.cluster_urls());
  info.network.PublicUrls = FromMessage(net.public_urls());
  info.network.TeamUrls = FromMessage(net.team_urls());
  info.team_id = response.metadata().team_id();
  return info;
}

}  // namespace quorin::account

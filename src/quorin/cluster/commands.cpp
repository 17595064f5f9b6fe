/*
 * Runs the cluster commands by filling a request message from arguments and options, calling the
 * platform's cluster service and reporting the answer. Create, Delete and Reconfigure share one
 * path: check the name, build the request, open a client, then hand the call's result to Finish.
 * List branches on the output format, since scripts get records and people a table. Use also
 * touches the kubeconfig, either merging the platform's answer into it or switching to a context
 * already there.
 */
#include "quorin/cluster/commands.h"

#include "quorin/cluster/kubeconfig.h"
#include "quorin/cluster/nodes.h"
#include "quorin/diag/log.h"
#include "quorin/platform/client.h"
#include "quorin/platform/status_printer.h"
#include "quorin/platform/time_format.h"
#include "quorin/term/printer.h"
#include "quorin/util/table.h"

namespace quorin::cluster {
namespace {

namespace k8s = ::velmora::kubernetes::v1beta1;

// Ends through ExitOnError on a transport error, then prints the status
// (which ends the process unless it is a success).
template <typename Response>
void Finish(Seams& seams, const platform::Client& client,
            const grpc::Status& rpc, const Response& response) {
  // A call that failed in transport leaves no usable status in the response, so this check has to
  // precede PrintStatus.
  term::ExitOnError(seams, client.CallError(rpc));
  platform::PrintStatus(seams, response);
}

}  // namespace

void Create(Seams& seams, const std::vector<std::string>& args,
            const CreateOptions& options,
            const CredentialReader& read_credential) {
  // What follows relies on Fatalln not returning, as args.front() on an empty vector is undefined.
  // Arguments after the first are ignored.
  if (args.empty()) term::Fatalln(seams, {kMissingClusterNameLower});
  k8s::ClusterCreateRequest request;
  request.set_name(args.front());
  request.set_provider(options.provider);
  request.set_zone(options.zone);
  request.set_cloud_credential(options.cloud_credential);
  // Standard input is read only when no cloud_credential was given, so a run with one does not
  // wait for input. A reader error ends the run before data.value() is touched.
  if (options.cloud_credential.empty()) {
    auto data = read_credential(seams, options.provider);
    term::ExitOnError(seams, data.error());
    request.mutable_cloud_credential_data()->insert(data.value().begin(),
                                                    data.value().end());
  }
  // Parsed before a client exists, so a malformed node list stops the run with nothing sent.
  Result<std::vector<NodeGroup>> groups = SplitNodes(options.nodes);
  if (!groups.ok()) term::Fatalln(seams, {groups.error()->Text()});
  for (const NodeGroup& group : groups.value()) {
    k8s::InstanceGroup* added = request.add_node_groups();
    added->set_sku(group.sku);
    added->set_count(group.count);
  }
  request.set_saltbase_version(options.saltbase_version);
  request.set_kube_starter_version(options.kube_starter_version);
  request.set_kubelet_version(options.kubelet_version);
  request.set_do_not_delete(options.do_not_delete);
  request.set_hostfacts_version(options.hostfacts_version);
  request.set_version(options.version);
  request.set_gce_project(options.gce_project);

  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::LongRunningResponse response;
  auto context = client->Context();
  // The call is an argument, so it has completed and filled response before Finish's body starts;
  // Finish sees the filled message through its reference.
  Finish(seams, *client,
         client->Kubernetes().V1beta1().Cluster().Create(context.get(), request,
                                                         &response),
         response);
}

void Delete(Seams& seams, const std::vector<std::string>& args,
            const DeleteOptions& options) {
  if (args.empty()) term::Fatalln(seams, {kMissingClusterName});
  k8s::ClusterDeleteRequest request;
  request.set_name(args.front());
  // The reserved address is always released, whatever --release-reserved-ip
  // says.
  request.set_release_reserved_ip(true);
  request.set_force(options.force);
  request.set_keep_lodabalancers(options.keep_loadbalancers);
  request.set_delete_dynamic_volumes(options.delete_dynamic_volumes);

  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::LongRunningResponse response;
  auto context = client->Context();
  Finish(seams, *client,
         client->Kubernetes().V1beta1().Cluster().Delete(context.get(), request,
                                                         &response),
         response);
}

void Reconfigure(Seams& seams, const std::vector<std::string>& args,
                 const ReconfigureOptions& options) {
  if (args.empty()) term::Fatalln(seams, {kMissingClusterNameLower});
  k8s::ClusterReconfigureRequest request;
  request.set_name(args.front());
  request.set_apply_to_master(options.apply_to_master);
  request.set_sku(options.sku);
  // The default of -1 is sent unchanged, so a count of 0 stays distinct from one that was not
  // given.
  request.set_count(options.count);
  request.set_version(options.version);
  request.set_saltbase_version(options.saltbase_version);
  request.set_kube_starter_version(options.kube_starter_version);
  request.set_kubelet_version(options.kubelet_version);
  request.set_hostfacts_version(options.hostfacts_version);

  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::LongRunningResponse response;
  auto context = client->Context();
  Finish(seams, *client,
         client->Kubernetes().V1beta1().Cluster().Reconfigure(
             context.get(), request, &response),
         response);
}

void List(Seams& seams, platform::OutputFormat format) {
  auto client = platform::ClientOrDie(seams);
  k8s::ClusterListRequest request;
  k8s::ClusterListResponse response;
  auto context = client->Context();
  // The result is kept because the two output forms treat a successful status differently: the
  // table path prints it through Finish, while the record path leaves it out of what a script
  // parses.
  const grpc::Status rpc = client->Kubernetes().V1beta1().Cluster().List(
      context.get(), request, &response);
  if (format != platform::OutputFormat::kTable) {
    term::ExitOnError(seams, client->CallError(rpc));
    platform::PrintStatusUnlessOK(seams, response);
    // Passwords and tokens stay out of listings: use `cluster use` for them.
    term::Printf(seams,
                 platform::RenderRecords(
                     platform::RecordList(response.clusters(),
                                          {"kube_password", "kube_bearer_token",
                                           "instance_root_password"}),
                     format));
    return;
  }
  Finish(seams, *client, rpc, response);
  std::vector<std::vector<std::string>> rows;
  for (const k8s::Cluster& c : response.clusters()) {
    // The cells must follow the order of the headings below. An empty version falls back to the
    // kubelet's: version "" with kubelet_version "1.5" shows "1.5".
    rows.push_back({c.name(), c.provider(), c.zone(), c.api_server_url(),
                    std::to_string(c.node_count()),
                    c.version().empty() ? c.kubelet_version() : c.version(),
                    platform::Format(seams, c.created_at())});
  }
  term::Printf(
      seams, util::RenderTable({"Name", "Provider", "Zone", "Api Server URL",
                                "Number of Nodes", "Version", "Running Since"},
                               rows));
}

// Asks the platform first and the local kubeconfig second. A failed write in either branch ends
// the process, so the closing message appears only after the file was updated.
void Use(Seams& seams, const std::vector<std::string>& args) {
  if (args.empty()) term::Fatalln(seams, {kMissingClusterName});
  const std::string& name = args.front();
  auto client = platform::ClientOrDie(seams);
  k8s::ClusterClientConfigRequest request;
  request.set_name(name);
  k8s::ClusterClientConfigResponse response;
  auto context = client->Context();
  const grpc::Status rpc =
      client->Kubernetes().V1beta1().Cluster().ClientConfig(context.get(),
                                                            request, &response);

  // A failed call, a response without a status and any code but "0" lead to the local fallback
  // instead of ending the run, which is why Finish is not used here.
  if (rpc.ok() && response.has_status() && response.status().code() == "0") {
    platform::PrintStatus(seams, response);
    ClientConfig config;
    config.cluster_domain = response.cluster_domain();
    config.ca_cert = response.ca_cert();
    config.api_server_url = response.api_server_url();
    config.cluster_user_name = response.cluster_user_name();
    config.user_cert = response.user_cert();
    config.user_key = response.user_key();
    config.context_name = response.context_name();
    config.user_token = response.user_token();
    config.password = response.password();
    // An unreadable kubeconfig is never replaced: stop and say which file.
    term::ExitOnError(seams, writeConfig(seams, name, config));
    term::Infoln(seams, {kAddedClusterConfiguration});
  } else {
    // The platform cannot tell: fall back to a context already in the file.
    Result<RestConfig> local = searchLocalKubeConfig(seams, name);
    // Consulted only after the local search failed too: with code "5" and a matching local
    // context, the switch still goes ahead.
    if (!local.ok() && rpc.ok() && response.has_status() &&
        response.status().code() == "5") {
      // The platform knows no such cluster in the team: that is the reason
      // to show, not the missing kubeconfig context it leads to.
      diag::log::Error({local.error()->Text()});
      platform::PrintStatus(seams, response);
    }
    // Ends the run if the search failed, which makes local-> below valid. The search also resolves
    // the context's cluster, user and server, so a context found to lack one is not selected.
    term::ExitOnError(seams, local.error());
    term::ExitOnError(seams, UseLocalContext(seams, local->context));
  }
  term::Infoln(seams, {kContextSetTo, name});
}

}  // namespace quorin::cluster

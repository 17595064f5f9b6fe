/*
 * Builds the command tree below `cluster` and connects each command to the cluster library.
 * AddClusterCommands declares names, help and flags; when a command is run, its action reads the
 * flags by name, fills an options struct and calls the library, which does the work and the
 * reporting. A flag name must therefore be the same where it is declared and where it is read.
 * Create also receives ReadClusterCredential, which it can call to get cloud keys from the input
 * or the terminal.
 */
#include "quorin/cli/cluster_commands.h"

#include "quorin/cli/flag_checks.h"
#include "quorin/cli/output_flag.h"
#include "quorin/cluster/backup.h"
#include "quorin/cluster/commands.h"
#include "quorin/cluster/ssh.h"
#include "quorin/credential/commands.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/strings.h"

namespace quorin::cli {
namespace {

// Takes the example before the action, so that the lambdas and run functions stand last at the
// call sites; MakeCommand wants them the other way round.
std::unique_ptr<CommandSpec> Leaf(std::string use, std::string short_text,
                                  std::string example, RunFn run) {
  return MakeCommand(std::move(use), std::move(short_text), std::move(run),
                     std::move(example));
}

// The 0 means there is no one-letter form. The default is the empty text, so an action sees ""
// both for a flag left out and for `--flag=`.
FlagSpec String(const char* name, const char* usage, bool hidden = false) {
  return {name, 0, FlagType::kString, "", usage, hidden};
}

FlagSpec Bool(const char* name, const char* usage) {
  return {name, 0, FlagType::kBool, "false", usage};
}

// Piped input is read as it is. At a terminal the user is told what is
// awaited, and the AWS secret is read without echo, as login reads the
// token.
Result<std::map<std::string, std::string>> ReadClusterCredential(
    Seams& seams, const std::string& provider) {
  // Piped input gets no prompts, so scripts see no extra output.
  if (!seams.stdin_is_terminal) {
    return credential::ReadCloudCredential(seams, provider);
  }
  const std::string stored =
      "(--cloud-credential NAME uses a stored credential instead)";
  // The comparison ignores case, so "AWS" takes the key prompts too, while the message and
  // ReadCloudCredential get the provider as it was typed.
  if (util::ToLower(provider) != "aws") {
    term::Infoln(seams, {"Paste the " + provider +
                         " credential as a JSON object, then press Ctrl-D on "
                         "a line of its own " +
                         stored + ":"});
    return credential::ReadCloudCredential(seams, provider);
  }
  term::Infoln(seams, {"The cluster's machines are started with your AWS "
                       "access key " +
                       stored + "."});
  const std::string id = term::Read(seams, "AWS access key ID:");
  // Print rather than Println leaves the cursor behind the prompt, where the secret is typed.
  term::Print(seams, {"AWS secret access key: "});
  Result<std::string> secret = seams.secrets->ReadSecret(*seams.out);
  term::Println(seams, {});  // what follows has its own line
  // Checked only after the line break above, so that an error message does not run on from the
  // prompt.
  if (!secret.ok()) return secret.error();
  // Blanks around a pasted key are dropped before the check, so an input of two spaces counts as
  // empty and ends in an error instead of a request.
  const std::string key = util::TrimSpace(secret.value());
  if (key.empty()) return MakeError("the AWS secret access key is empty");
  return std::map<std::string, std::string>{{"aws_access_key_id", id},
                                            {"aws_secret_access_key", key}};
}

// The required flags are checked before anything else is read; the cluster name is a plain
// argument and is left to Create. The credential reader is passed as a function, not called here,
// so that input stays unread when --cloud-credential names a stored one.
void RunCreate(Invocation& inv) {
  EnsureRequiredFlags(inv, {"provider", "zone", "nodes"});
  cluster::CreateOptions options;
  options.provider = inv.String("provider");
  options.zone = inv.String("zone");
  options.gce_project = inv.String("gce-project");
  options.nodes = inv.String("nodes");
  options.cloud_credential = inv.String("cloud-credential");
  options.saltbase_version = inv.String("saltbase-version");
  options.kube_starter_version = inv.String("kube-starter-version");
  options.kubelet_version = inv.String("kubelet-version");
  options.hostfacts_version = inv.String("hostfacts-version");
  options.version = inv.String("version");
  options.do_not_delete = inv.Bool("do-not-delete");
  cluster::Create(inv.seams, inv.args, options, &ReadClusterCredential);
}

void RunDelete(Invocation& inv) {
  cluster::DeleteOptions options;
  options.force = inv.Bool("force");
  options.keep_loadbalancers = inv.Bool("keep-loadbalancers");
  options.delete_dynamic_volumes = inv.Bool("delete-dynamic-volumes");
  cluster::Delete(inv.seams, inv.args, options);
}

// `count` is passed on even when the flag was not given; it is then the declared default -1, which
// lets the receiver tell "not given" from a real number such as 0.
void RunReconfigure(Invocation& inv) {
  cluster::ReconfigureOptions options;
  options.apply_to_master = inv.Bool("apply-to-master");
  options.sku = inv.String("sku");
  options.count = inv.Int("count");
  options.version = inv.String("version");
  options.saltbase_version = inv.String("saltbase-version");
  options.kube_starter_version = inv.String("kube-starter-version");
  options.kubelet_version = inv.String("kubelet-version");
  options.hostfacts_version = inv.String("hostfacts-version");
  cluster::Reconfigure(inv.seams, inv.args, options);
}

// Unlike its neighbours this takes the cluster name from a flag, so it is required here and plain
// arguments are not passed on.
void RunBackup(Invocation& inv) {
  EnsureRequiredFlags(inv, {"cluster-name", "backup-dir"});
  cluster::backupReq request;
  request.sanitize = inv.Bool("sanitize");
  request.backupDir = inv.String("backup-dir");
  request.clusterName = inv.String("cluster-name");
  cluster::Backup(inv.seams, request);
}

}  // namespace

// Each command is completed before group.Add: the std::move gives up the local pointer, so flags
// or long text can't be set through it afterwards.
void AddClusterCommands(CommandSpec& group) {
  auto create =
      Leaf("create", "Create a Kubernetes cluster for a given cloud provider",
           "create --provider=(aws|gce|cc) --nodes=t1:n1,t2:n2 "
           "--zone=us-central1-f demo-cluster",
           RunCreate);
  // Made apart from the list below because the helper has no parameter for completions; the list
  // then takes a copy that includes them.
  FlagSpec provider = String("provider", "Provider name");
  provider.completions = {"aws", "gce", "cc"};
  // The trailing `true` marks the component versions as hidden; RunCreate reads them like the
  // other flags.
  create->flags = {
      provider,
      String("zone", "Cloud provider zone name"),
      String("gce-project",
             "GCE project name(only applicable to `gce` provider)"),
      String("nodes", "Node set configuration"),
      String("cloud-credential", "Use preconfigured cloud credential phid"),
      String("saltbase-version", "Kubernetes saltbase version", true),
      String("kube-starter-version", "Kube starter version", true),
      String("kubelet-version", "Kubernetes server version", true),
      String("hostfacts-version", "Hostfacts version", true),
      String("version", "Kubernetes version"),
      Bool("do-not-delete", "Set do not delete flag"),
  };
  group.Add(std::move(create));

  auto remove = Leaf("delete", "Delete a Kubernetes cluster", "", RunDelete);
  remove->flags = {
      Bool("force", "Force delete any running non-system apps"),
      Bool("release-reserved-ip", "Release reserved IP"),
      Bool("keep-loadbalancers", "Keep loadbalancers"),
      Bool("delete-dynamic-volumes", "Delete dynamically provisioned volumes"),
  };
  group.Add(std::move(remove));

  auto reconfigure = Leaf(
      "reconfigure",
      "Create/Resize/Upgrade/Downgrade a Kubernetes cluster instance group",
      "quorin cluster reconfigure <name> --role=master|node "
      "--sku=n1-standard-1",
      RunReconfigure);
  // `count` is written out in full because the helpers cover only text and booleans. Its default
  // must stay -1, the value that stands for "not given".
  reconfigure->flags = {
      Bool("apply-to-master",
           "Set true to change version of master. Default set to false."),
      String("sku", "Instance type"),
      {"count", 0, FlagType::kInt, "-1", "Number of instances of this type"},
      String("version", "Kubernetes version"),
      String("saltbase-version", "Kubernetes saltbase version", true),
      String("kube-starter-version", "Kube starter version", true),
      String("kubelet-version", "Kubernetes server version", true),
      String("hostfacts-version", "Hostfacts version", true),
  };
  group.Add(std::move(reconfigure));

  auto list = Leaf(
      "list", "Lists active Kubernetes clusters", "quorin cluster list",
      [](Invocation& inv) { cluster::List(inv.seams, OutputFormatOf(inv)); });
  // OutputFlag declares what OutputFormatOf reads in the lambda above, so the two belong together.
  list->flags = {OutputFlag()};
  group.Add(std::move(list));

  group.Add(
      Leaf("use",
           "Retrieve kubectl configuration for a Kubernetes cluster and change "
           "kubectl context",
           "quorin cluster use <name>",
           [](Invocation& inv) { cluster::Use(inv.seams, inv.args); }));

  auto backup = Leaf("backup", "Takes backup of YAML files of cluster",
                     "quorin cluster backup --cluster-name=demo "
                     "--backup-dir=./backup",
                     RunBackup);
  backup->long_text =
      "Takes backup of YAML files of cluster: one owner-only file per "
      "object, <backup-dir>/<resource>/<namespace>/<name>.yaml for "
      "namespaced objects (so objects of the same name in different "
      "namespaces keep a file each) and <backup-dir>/<resource>/<name>.yaml "
      "for the others.";
  backup->flags = {
      Bool("sanitize", " Sanitize fields in YAML"),
      String("backup-dir", "Directory where yaml files will be saved"),
      String("cluster-name", "Name of backup cluster"),
  };
  group.Add(std::move(backup));

  auto ssh =
      Leaf("ssh", "SSH into a Kubernetes cluster instance",
           "quorin cluster ssh -c cluster-name node-name", [](Invocation& inv) {
             cluster::Ssh(inv.seams, inv.args, inv.String("cluster"));
           });
  ssh->long_text = "SSH into a cluster instance.";
  // Written out for the sake of the short form -c, which the example above uses.
  ssh->flags = {{"cluster", 'c', FlagType::kString, "", "Cluster name"}};
  group.Add(std::move(ssh));
}

}  // namespace quorin::cli

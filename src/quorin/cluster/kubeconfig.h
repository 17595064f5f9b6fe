#pragma once

// The user's kubeconfig as kubectl reads and writes it: the files named by
// KUBECONFIG (':'-separated, merged so that the first file defining a name
// wins) or else ~/.kube/config. Entries the program changes go back to the
// file that defines them, new entries to kubectl's default file, so the
// context selected here is the one kubectl then uses. Every key the program
// does not change survives a rewrite.

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "quorin/login/auth.h"
#include "quorin/util/error.h"
#include "quorin/util/files.h"
#include "quorin/util/seams.h"

namespace quorin::cluster {

inline constexpr const char* kAddedClusterConfiguration =
    "Added cluster configuration to kubectl config";

// What the platform hands out for one cluster (ClusterClientConfigResponse).
struct ClientConfig {
  std::string cluster_domain;
  std::string ca_cert;
  std::string api_server_url;
  std::string cluster_user_name;
  std::string user_cert;
  std::string user_key;
  std::string context_name;
  std::string user_token;
  std::string password;
};

// One kubeconfig file; `doc` is its content as JSON when it exists.
struct KubeFile {
  std::string path;
  bool exists = false;
  nlohmann::json doc = nlohmann::json::object();
};

// What a client needs to reach a cluster, taken from the selected context.
struct RestConfig {
  std::string context;
  std::string server;
  std::string certificate_authority_data;  // base64 PEM, as in the file
  bool insecure_skip_tls_verify = false;
  std::string client_certificate_data;
  std::string client_key_data;
  std::string token;
  std::string username;
  std::string password;
};

// ---- pure

// The files kubectl would read: KUBECONFIG's entries (empty ones and
// repeats dropped) when it is set and not empty, else HOME/.kube/config.
std::vector<std::string> KubeConfigPaths(const std::string& kubeconfig_env,
                                         const std::string& home);

// `doc` as the program writes it: kind "Config" and apiVersion "v1" when
// missing, "clusters", "contexts", "users" lists, "current-context",
// "preferences" with "colors": true unless the file says otherwise; every
// other key kept. Empty "extensions" are left out.
nlohmann::json NormalisedKubeConfig(const nlohmann::json& doc);

// Checks the shape kubectl requires: a mapping whose entry lists hold
// mappings with string names.
Error CheckKubeConfigShape(const nlohmann::json& doc);

// Merges `config` into `files` (in precedence order): the cluster, user and
// context entries (their inner maps replaced whole) and the current context.
// Returns the indices of the files changed.
std::set<std::size_t> MergeClientConfig(std::vector<KubeFile>& files,
                                        const ClientConfig& config);

// Sets the current context where kubectl would: in the first file that has
// one, or in the default file if that comes first. Returns the changed index.
std::set<std::size_t> SetCurrentContext(std::vector<KubeFile>& files,
                                        const std::string& context);

// The merged view: for each name the entry of the first file defining it,
// the first non-empty current context.
nlohmann::json MergedKubeConfig(const std::vector<KubeFile>& files);

// The client configuration of `context` in the merged view.
Result<RestConfig> RestConfigFor(const nlohmann::json& merged,
                                 const std::string& context);

// The context name under which the platform's clusters appear for `auth`.
std::string ContextNameFor(const login::Auth& auth,
                           const std::string& cluster_name);

// ---- files

// Reads every file of `paths`; a missing file is empty. A file that exists
// but cannot be read or parsed is an error naming it.
Result<std::vector<KubeFile>> LoadKubeFiles(
    const std::vector<std::string>& paths);

// The files of `paths` read for a change: each locked (in one fixed order,
// so that runs with differently ordered lists do not wait on each other)
// until the object goes. A name that leads to a file already listed (two
// links to one file) is dropped, as it adds nothing to the merged view.
struct KubeFilesForUpdate {
  std::vector<KubeFile> files;
  std::vector<util::FileLock> locks;
};
Result<KubeFilesForUpdate> LoadKubeFilesForUpdate(
    const std::vector<std::string>& paths, std::chrono::milliseconds wait);

// Writes the files at `changed`, normalised, owner-only and atomically; a
// file that is a symbolic link is written where it points.
Error WriteKubeFiles(const std::vector<KubeFile>& files,
                     const std::set<std::size_t>& changed);

// ---- over the seams

std::vector<std::string> KubeConfigPaths(const Seams& seams);

// Merges the platform's configuration into the kubeconfig. Nothing is
// written when any kubeconfig file cannot be read or parsed. (`name` is not
// used: every name comes from `config`.)
Error writeConfig(Seams& seams, const std::string& name,
                  const ClientConfig& config);

// The context name of `cluster_name` for the current login; ends the process
// when nobody is logged in.
std::string getContextFromClusterName(Seams& seams,
                                      const std::string& cluster_name);

// The local kubeconfig's client configuration with the context of
// `cluster_name` selected, or the loader's error.
Result<RestConfig> searchLocalKubeConfig(Seams& seams,
                                         const std::string& cluster_name);

// Makes `context` kubectl's current context, as kubectl would write it.
Error UseLocalContext(Seams& seams, const std::string& context);

}  // namespace quorin::cluster

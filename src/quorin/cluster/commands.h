#pragma once

// The cluster lifecycle commands and `cluster use`, over the seams. Flag
// checks happen in the command wiring before these run.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorin/platform/records.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::cluster {

inline constexpr const char* kMissingClusterNameLower = "missing cluster name";
inline constexpr const char* kMissingClusterName = "Missing cluster name";
inline constexpr const char* kContextSetTo = "kubectl context set to cluster:";

// Reads the cloud credential from standard input and parses it for the
// provider (supplied by the wiring: the parser lives with the credential
// commands).
using CredentialReader =
    std::function<Result<std::map<std::string, std::string>>(
        Seams&, const std::string& provider)>;

struct CreateOptions {
  std::string provider;
  std::string zone;
  std::string gce_project;
  std::string nodes;
  std::string cloud_credential;
  std::string saltbase_version;
  std::string kube_starter_version;
  std::string kubelet_version;
  std::string hostfacts_version;
  std::string version;
  bool do_not_delete = false;
};

struct DeleteOptions {
  bool force = false;
  bool keep_loadbalancers = false;
  bool delete_dynamic_volumes = false;
};

struct ReconfigureOptions {
  bool apply_to_master = false;
  std::string sku;
  std::int64_t count = -1;
  std::string version;
  std::string saltbase_version;
  std::string kube_starter_version;
  std::string kubelet_version;
  std::string hostfacts_version;
};

void Create(Seams& seams, const std::vector<std::string>& args,
            const CreateOptions& options,
            const CredentialReader& read_credential);
void Delete(Seams& seams, const std::vector<std::string>& args,
            const DeleteOptions& options);
void Reconfigure(Seams& seams, const std::vector<std::string>& args,
                 const ReconfigureOptions& options);
// The table, or the records for scripts (secrets left out).
void List(Seams& seams,
          platform::OutputFormat format = platform::OutputFormat::kTable);
void Use(Seams& seams, const std::vector<std::string>& args);

}  // namespace quorin::cluster

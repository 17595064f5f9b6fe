#pragma once

// `cluster backup`: every object of a cluster's Kubernetes API saved as one
// owner-only YAML file, under
// <backup-dir>/<resource>/[<namespace>/]<name>.yaml.

#include <string>

#include "quorin/cluster/kubeconfig.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::cluster {

inline constexpr const char* kTakingBackupFor = "Taking backup for";
inline constexpr const char* kTooManyObjects =
    "Too many objects (%v). Want to take backup ?";
// Above this many objects in one resource the user is asked first.
inline constexpr size_t kAskAboveObjects = 1000;

struct backupReq {
  bool sanitize = false;
  std::string backupDir;
  std::string clusterName;
};

// How to reach one cluster's Kubernetes API; certificates and keys as PEM.
struct KubeAccess {
  std::string server;
  std::string ca_pem;
  bool insecure_skip_tls_verify = false;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string token;
  std::string username;
  std::string password;
};

// From a kubeconfig context (its "-data" values are base64 PEM).
Result<KubeAccess> AccessFromKubeConfig(const RestConfig& config);
// From the platform's client configuration: each certificate or key is PEM,
// or base64 of PEM as the onebox sends it.
Result<KubeAccess> AccessFromPlatform(const ClientConfig& config);

// The command: flags already checked.
void Backup(Seams& seams, const backupReq& request);

// Creates `path` and its parents (0777 before the file-creation mask).
Error ensureDirectory(const std::string& path);

void getAndWriteAllObjectsFromCluster(Seams& seams, const backupReq& request,
                                      const KubeAccess& access);

}  // namespace quorin::cluster

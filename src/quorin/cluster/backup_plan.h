#pragma once

// The pure side of `cluster backup`: what the Kubernetes discovery answers
// mean, where each object goes on disk and which fields sanitising removes.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::cluster {

// One resource of a group/version as discovery describes it.
struct ApiResource {
  std::string name;  // plural, e.g. "pods"; "pods/log" for a subresource
  bool namespaced = false;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

// The resources of the preferred version of one API group.
struct PreferredGroup {
  std::string group_version;  // "v1" or "<group>/<version>"
  std::vector<ApiResource> resources;
};

// "{pods true Pod [get list] [po]}"
std::string DescribeResource(const ApiResource& resource);

// The preferred group/versions named by the "/api" (APIVersions) and
// "/apis" (APIGroupList) answers, core first, in the server's order.
Result<std::vector<std::string>> PreferredGroupVersions(
    const nlohmann::json& core_versions, const nlohmann::json& group_list);

// The resources of an APIResourceList answer.
Result<std::vector<ApiResource>> ParseResourceList(const nlohmann::json& list);

// The group and version of "v1" or "apps/v1"; false when it is neither.
bool SplitGroupVersion(const std::string& group_version, std::string* group,
                       std::string* version);

// The path of the list across all namespaces, below the server URL:
// "/api/v1/pods" or "/apis/apps/v1/deployments".
std::string ListPath(const std::string& group_version,
                     const std::string& resource);

// A server-given name as one file-name component that stays inside its
// folder: "%" , "/" and NUL are written as %25, %2F and %00, and a leading
// "." as %2E, so "..", ".hidden" or "a/b" cannot reach another folder or
// hide a file, and distinct names keep distinct files.
std::string SafeFileName(const std::string& name);

// The longest file name the backup writes, in bytes: what Linux, macOS and
// Windows file systems all take.
inline constexpr size_t kMostFileNameBytes = 255;

// SafeFileName(name) followed by `suffix`, shortened when that is longer
// than kMostFileNameBytes: the start of the safe name, "~", and the
// SHA-256 of `name` in hex, so distinct long names keep distinct files.
// (Object names reach 253 characters, and escapes lengthen them.)
std::string FittedFileName(const std::string& name, const std::string& suffix);

// The file of one object relative to the backup folder:
// "<resource>/<namespace>/<name>.yaml" for an object with a namespace,
// "<resource>/<name>.yaml" otherwise (every part through FittedFileName;
// the object's own name stays in the file). Empty when the object has no
// usable name.
std::string ObjectPath(const std::string& resource, const nlohmann::json& item);

// Removes the fields the cluster fills in itself (status, server metadata,
// controller annotations, pod-spec defaults), so the object can be applied
// elsewhere. `kind` tells whether `object` is a Pod.
void SanitizeObject(nlohmann::json& object, const std::string& kind);
void cleanUpObjectMeta(nlohmann::json& metadata);
void cleanUpPodSpec(nlohmann::json& spec);

}  // namespace quorin::cluster

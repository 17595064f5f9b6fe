/*
 * Turns discovery answers into request paths, gives each listed object a file path, and strips
 * fields the cluster fills in; it does no I/O and keeps no state between calls.
 * PreferredGroupVersions yields the group/versions, ParseResourceList the resources of one, and
 * ListPath joins the two into a request path. Each listed item then goes through ObjectPath and,
 * if wanted, SanitizeObject. Sanitising leaves name and namespace alone, so those two give the
 * same result in either order.
 */
#include "quorin/cluster/backup_plan.h"

#include <openssl/sha.h>

namespace quorin::cluster {
namespace {

using nlohmann::json;

std::string Joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += " ";
    text += items[i];
  }
  return text + "]";
}

// Anything but a list gives an empty result, and non-string items are dropped, so a missing key
// passed in as null reads as "none": ["get", 7, "list"] gives get and list.
std::vector<std::string> Strings(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Erasing by key throws on a JSON value that is not an object, hence the check first; a key that
// is absent is no error.
void Erase(json& map, const char* key) {
  if (map.is_object()) map.erase(key);
}

}  // namespace

std::string DescribeResource(const ApiResource& r) {
  return "{" + r.name + " " + (r.namespaced ? "true" : "false") + " " + r.kind +
         " " + Joined(r.verbs) + " " + Joined(r.short_names) + "}";
}

Result<std::vector<std::string>> PreferredGroupVersions(
    const json& core_versions, const json& group_list) {
  std::vector<std::string> out;
  if (!core_versions.is_object() || !group_list.is_object()) {
    return MakeError("discovery answer is not an object");
  }
  // The core group has one preferred version: the first one listed.
  const std::vector<std::string> core =
      Strings(core_versions.value("versions", json()));
  if (!core.empty()) out.push_back(core.front());
  // A missing "groups" counts as an empty list, while one of another type is an error. value()
  // returns a temporary, which the const reference keeps alive for the loop.
  const json& groups = group_list.value("groups", json::array());
  if (!groups.is_array()) return MakeError("discovery: groups is not a list");
  for (const json& group : groups) {
    if (!group.is_object()) continue;
    const json preferred = group.value("preferredVersion", json());
    std::string gv;
    if (preferred.is_object()) gv = preferred.value("groupVersion", "");
    // Without a preferred version the first listed one stands in, so a group listing only
    // nopreferred/v2 yields that. A group that names neither adds nothing to the result.
    if (gv.empty()) {
      const json versions = group.value("versions", json::array());
      if (versions.is_array() && !versions.empty() &&
          versions.front().is_object()) {
        gv = versions.front().value("groupVersion", "");
      }
    }
    if (!gv.empty()) out.push_back(gv);
  }
  return out;
}

Result<std::vector<ApiResource>> ParseResourceList(const json& list) {
  if (!list.is_object()) return MakeError("resource list is not an object");
  const json resources = list.value("resources", json::array());
  if (!resources.is_array()) {
    return MakeError("resource list: resources is not a list");
  }
  std::vector<ApiResource> out;
  for (const json& item : resources) {
    // The name is checked here because reading a missing key through the const operator[] below
    // would be undefined. Subresources such as "pods/log" pass this check like any other entry.
    if (!item.is_object() || !item.value("name", json()).is_string()) continue;
    ApiResource r;
    r.name = item["name"].get<std::string>();
    r.namespaced = item.value("namespaced", false);
    r.kind = item.value("kind", "");
    r.verbs = Strings(item.value("verbs", json()));
    r.short_names = Strings(item.value("shortNames", json()));
    out.push_back(std::move(r));
  }
  return out;
}

// On false both outputs keep what they held, since they are written only after the checks. "v1"
// clears the group, while "/v1", "apps/" and "a/b/c" are refused.
bool SplitGroupVersion(const std::string& gv, std::string* group,
                       std::string* version) {
  const size_t slash = gv.find('/');
  if (slash == std::string::npos) {
    if (gv.empty()) return false;
    group->clear();
    *version = gv;
    return true;
  }
  if (slash == 0 || slash + 1 == gv.size() ||
      gv.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  *group = gv.substr(0, slash);
  *version = gv.substr(slash + 1);
  return true;
}

// Expects a gv that SplitGroupVersion accepts, as its result is not looked at here. An empty group
// means the core API, which is served under /api/ and not /apis/.
std::string ListPath(const std::string& gv, const std::string& resource) {
  std::string group, version;
  SplitGroupVersion(gv, &group, &version);
  return (group.empty() ? "/api/" : "/apis/") + gv + "/" + resource;
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '\0') {
      out += "%00";
    } else if (c == '.' && i == 0) {
      out += "%2E";
    } else {
      out += c;
    }
  }
  return out;
}

// The suffix may be at most 190 bytes: "~" and 64 hex digits take 65 of the 255, and a longer one
// would make the unsigned subtraction for keep wrap around.
std::string FittedFileName(const std::string& name, const std::string& suffix) {
  std::string safe = SafeFileName(name);
  if (safe.size() + suffix.size() <= kMostFileNameBytes) return safe + suffix;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(),
         digest);
  static const char kHex[] = "0123456789abcdef";
  std::string tail = "~";
  for (unsigned char byte : digest) {
    tail += kHex[byte >> 4];
    tail += kHex[byte & 0xf];
  }
  tail += suffix;
  // With ".yaml" the tail is 70 bytes, so keep starts at 185. The safe name is longer than 255
  // minus the suffix here, so safe[keep] exists.
  size_t keep = kMostFileNameBytes - tail.size();
  // Cut before an escape or a character that would be split: the start
  // still reads as the name it came from.
  auto splits = [&](size_t at) {
    const unsigned char next = static_cast<unsigned char>(safe[at]);
    // A byte of the form 10xxxxxx continues a UTF-8 character, and a "%" one or two bytes back
    // means the cut is inside an escape. With "%2F" at 183 to 185, a cut at 185 moves to 184 and
    // then to 183.
    return (next & 0xc0) == 0x80 || (at >= 1 && safe[at - 1] == '%') ||
           (at >= 2 && safe[at - 2] == '%');
  };
  while (keep > 0 && splits(keep)) --keep;
  return safe.substr(0, keep) + tail;
}

std::string ObjectPath(const std::string& resource, const json& item) {
  if (!item.is_object()) return "";
  // Found in place: the object itself may nest deeper than a copy's
  // recursion could follow.
  auto metadata = item.find("metadata");
  if (metadata == item.end() || !metadata->is_object()) return "";
  auto name = metadata->find("name");
  if (name == metadata->end() || !name->is_string() ||
      name->get_ref<const std::string&>().empty()) {
    return "";
  }
  std::string path = FittedFileName(resource, "") + "/";
  // A namespace that is missing, empty or not a string adds no folder, so the file lies directly
  // under the resource.
  auto ns = metadata->find("namespace");
  if (ns != metadata->end() && ns->is_string() &&
      !ns->get_ref<const std::string&>().empty()) {
    path += FittedFileName(ns->get<std::string>(), "") + "/";
  }
  return path + FittedFileName(name->get<std::string>(), ".yaml");
}

void cleanUpObjectMeta(json& metadata) {
  if (!metadata.is_object()) return;
  for (const char* key : {"creationTimestamp", "resourceVersion", "selfLink",
                          "uid", "generateName", "generation"}) {
    metadata.erase(key);
  }
  auto annotations = metadata.find("annotations");
  // An annotations object that loses its last entry below stays in place as an empty object.
  if (annotations == metadata.end() || !annotations->is_object()) return;
  for (const char* key :
       {"controller-uid", "deployment.kubernetes.io/desired-replicas",
        "deployment.kubernetes.io/max-replicas",
        "deployment.kubernetes.io/revision", "pod-template-hash",
        "pv.kubernetes.io/bind-completed",
        "pv.kubernetes.io/bound-by-controller"}) {
    annotations->erase(key);
  }
}

void cleanUpPodSpec(json& spec) {
  if (!spec.is_object()) return;
  for (const char* key :
       {"dnsPolicy", "nodeName", "terminationGracePeriodSeconds"}) {
    spec.erase(key);
  }
  auto account = spec.find("serviceAccountName");
  // Only the exact string "default" goes, as a pod without the field gets that account anyway; any
  // other account must stay, or the pod would run under a different one.
  if (account != spec.end() && *account == "default") spec.erase(account);
  for (const char* list : {"containers", "initContainers"}) {
    auto containers = spec.find(list);
    if (containers == spec.end() || !containers->is_array()) continue;
    for (json& container : *containers) {
      Erase(container, "terminationMessagePath");
    }
  }
}

void SanitizeObject(json& object, const std::string& kind) {
  if (!object.is_object()) return;
  object.erase("status");
  auto metadata = object.find("metadata");
  if (metadata != object.end()) cleanUpObjectMeta(*metadata);
  auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return;
  if (kind == "Pod") cleanUpPodSpec(*spec);
  // Any kind with a spec.template.spec, such as a Deployment, has its pod spec cleaned there,
  // whatever `kind` says. The template's own metadata is not touched.
  auto tmpl = spec->find("template");
  if (tmpl != spec->end() && tmpl->is_object()) {
    auto pod_spec = tmpl->find("spec");
    if (pod_spec != tmpl->end()) cleanUpPodSpec(*pod_spec);
  }
}

}  // namespace quorin::cluster

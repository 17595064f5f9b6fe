#ifndef ONEBOX_KUBE_OBJECTS_H_
#define ONEBOX_KUBE_OBJECTS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace onebox {

// One resource the onebox's Kubernetes API knows.
struct KubeResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string name;  // plural; "pods/log" for a subresource
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;

  std::string GroupVersion() const {
    return group.empty() ? version : group + "/" + version;
  }
  bool Lists() const;
};

// Every resource of every served group/version, in discovery order.
const std::vector<KubeResource>& KubeResources();

// The API groups besides the core one, each with its versions, preferred
// first.
struct KubeGroup {
  std::string name;
  std::vector<std::string> versions;
};
const std::vector<KubeGroup>& KubeGroups();

// The objects every cluster starts with (with apiVersion and kind), created
// at `created` (RFC 3339).
std::vector<nlohmann::json> SeedObjects(const std::string& created);

}  // namespace onebox

#endif  // ONEBOX_KUBE_OBJECTS_H_

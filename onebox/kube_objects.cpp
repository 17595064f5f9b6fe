/*
 * Holds the fixed data behind the onebox's Kubernetes API: the resources of each group and
 * version, the groups with their versions, and the objects a cluster starts with. The first two
 * are function-local statics, built on the first call and then shared by const reference.
 * SeedObjects builds a fresh vector on each call, because the creation time comes from the caller.
 * No code ties the tables together, so a new group or version has to be entered by hand in both
 * KubeResources and KubeGroups.
 */
#include "onebox/kube_objects.h"

#include <algorithm>

namespace onebox {
namespace {

using nlohmann::json;

// Namespaces and services below spell out their verbs instead, because they lack
// "deletecollection".
const std::vector<std::string> kAllVerbs = {
    "create", "delete", "deletecollection", "get",
    "list",   "patch",  "update",           "watch"};

// Serial 1 gives a uid starting with "5f0c1001" and the resourceVersion "4001". The uid's first
// group keeps its eight characters only while the serial stays below 9000.
json Meta(const std::string& name, const std::string& ns,
          const std::string& created, int serial) {
  json meta = {{"name", name},
               {"uid", "5f0c" + std::to_string(1000 + serial) +
                           "-8a1e-4c2b-9d3e-0a1b2c3d4e5f"},
               {"resourceVersion", std::to_string(4000 + serial)},
               {"creationTimestamp", created}};
  // Cluster-scoped objects such as a Namespace pass an empty ns and get no "namespace" key at all,
  // rather than an empty one.
  if (!ns.empty()) meta["namespace"] = ns;
  return meta;
}

json Container(const std::string& name, const std::string& image, int port) {
  return {
      {"name", name},
      {"image", image},
      {"ports", json::array({{{"containerPort", port}, {"protocol", "TCP"}}})},
      {"resources", json::object()},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"}};
}

json PodSpec(const std::string& account, const json& container) {
  // json::array makes the single container a one-element list. Plain braces around one json value
  // may merely copy it, depending on the compiler.
  return {{"containers", json::array({container})},
          {"dnsPolicy", "ClusterFirst"},
          {"nodeName", "node-1"},
          {"restartPolicy", "Always"},
          {"schedulerName", "default-scheduler"},
          {"serviceAccountName", account},
          {"terminationGracePeriodSeconds", 30}};
}

}  // namespace

// "bindings" and "pods/log" carry no "list" verb, so this is false for them.
bool KubeResource::Lists() const {
  return std::find(verbs.begin(), verbs.end(), "list") != verbs.end();
}

const std::vector<KubeResource>& KubeResources() {
  static const std::vector<KubeResource> resources = {
      {"", "v1", "bindings", "Binding", true, {"create"}, {}},
      {"", "v1", "configmaps", "ConfigMap", true, kAllVerbs, {"cm"}},
      {"",
       "v1",
       "namespaces",
       "Namespace",
       false,
       {"create", "delete", "get", "list", "patch", "update", "watch"},
       {"ns"}},
      {"", "v1", "pods", "Pod", true, kAllVerbs, {"po"}},
      {"", "v1", "pods/log", "Pod", true, {"get"}, {}},
      {"", "v1", "secrets", "Secret", true, kAllVerbs, {}},
      {"",
       "v1",
       "services",
       "Service",
       true,
       {"create", "delete", "get", "list", "patch", "update", "watch"},
       {"svc"}},
      {"apps", "v1", "deployments", "Deployment", true, kAllVerbs, {"deploy"}},
      {"stable.example.com",
       "v1",
       "crontabs",
       "CronTab",
       true,
       kAllVerbs,
       {"ct"}},
      // An older version of the same group: discovery names v1 preferred,
      // so a client taking preferred resources never lists this one.
      {"stable.example.com",
       "v1beta1",
       "crontabs",
       "CronTab",
       true,
       kAllVerbs,
       {"ct"}},
  };
  return resources;
}

const std::vector<KubeGroup>& KubeGroups() {
  static const std::vector<KubeGroup> groups = {
      {"apps", {"v1"}},
      {"stable.example.com", {"v1", "v1beta1"}},
  };
  return groups;
}

std::vector<json> SeedObjects(const std::string& created) {
  std::vector<json> objects;
  int serial = 0;
  // Metadata is replaced whole, so labels and annotations have to be set afterwards through the
  // returned pointer. That pointer is good only until the next add, whose push_back may move the
  // vector's elements.
  auto add = [&](const std::string& api, const std::string& kind, json body,
                 const std::string& name, const std::string& ns) {
    body["apiVersion"] = api;
    body["kind"] = kind;
    // Serials follow call order: the namespaces take 1 to 3 and the web pod 4. An add inserted in
    // the middle shifts the uid and resourceVersion of every later object.
    body["metadata"] = Meta(name, ns, created, ++serial);
    objects.push_back(std::move(body));
    return &objects.back();
  };
  for (const char* ns : {"default", "kube-system", "build"}) {
    add("v1", "Namespace",
        {{"spec", {{"finalizers", json::array({"kubernetes"})}}},
         {"status", {{"phase", "Active"}}}},
        ns, "");
  }
  // The pod's name is its generateName plus a suffix, and the middle part returns as
  // pod-template-hash. The label app=web is what the deployment's and the web service's selectors
  // match, so these change together.
  json* web =
      add("v1", "Pod",
          {{"spec", PodSpec("default", Container("web", "nginx:1.25", 80))},
           {"status", {{"phase", "Running"}, {"podIP", "10.0.0.12"}}}},
          "web-5d8f7c9b6-x2x4k", "default");
  (*web)["metadata"]["generateName"] = "web-5d8f7c9b6-";
  (*web)["metadata"]["labels"] = {{"app", "web"},
                                  {"pod-template-hash", "5d8f7c9b6"}};
  add("v1", "Pod",
      {{"spec", PodSpec("build", Container("builder", "golang:1.22", 8080))},
       {"status", {{"phase", "Running"}}}},
      "builder", "build");
  add("v1", "Pod",
      {{"spec", PodSpec("default", Container("dns", "coredns:1.11", 53))},
       {"status", {{"phase", "Running"}}}},
      "coredns", "kube-system");
  // Kubernetes requires the selector to match the template's labels. One ready replica agrees with
  // the single web pod above.
  json* deployment = add(
      "apps/v1", "Deployment",
      {{"spec",
        {{"replicas", 1},
         {"selector", {{"matchLabels", {{"app", "web"}}}}},
         {"template",
          {{"metadata", {{"labels", {{"app", "web"}}}}},
           {"spec", PodSpec("default", Container("web", "nginx:1.25", 80))}}}}},
       {"status", {{"replicas", 1}, {"readyReplicas", 1}}}},
      "web", "default");
  (*deployment)["metadata"]["generation"] = 3;
  (*deployment)["metadata"]["annotations"] = {
      {"deployment.kubernetes.io/revision", "3"},
      {"team.example.com/owner", "platform"}};
  add("v1", "Service",
      {{"spec",
        {{"clusterIP", "10.96.0.1"},
         {"ports", json::array({{{"name", "https"},
                                 {"port", 443},
                                 {"protocol", "TCP"},
                                 {"targetPort", 6443}}})}}}},
      "kubernetes", "default");
  add("v1", "Service",
      {{"spec",
        {{"selector", {{"app", "web"}}},
         {"ports", json::array({{{"port", 80}, {"protocol", "TCP"}}})}}}},
      "web", "default");
  // Secret values are base64 text in the Kubernetes API, while the ConfigMap values below are
  // plain.
  add("v1", "Secret",
      {{"type", "Opaque"}, {"data", {{"password", "czPovpF6APOctKUy"}}}},
      "web-credentials", "default");
  // The same name in two namespaces.
  add("v1", "ConfigMap", {{"data", {{"mode", "production"}}}}, "settings",
      "default");
  add("v1", "ConfigMap", {{"data", {{"mode", "ci"}}}}, "settings", "build");
  // Seeded under v1 only; no object here has the v1beta1 apiVersion.
  add("stable.example.com/v1", "CronTab",
      {{"spec", {{"cronSpec", "0 3 * * *"}, {"image", "backup:2"}}}}, "nightly",
      "default");
  return objects;
}

}  // namespace onebox

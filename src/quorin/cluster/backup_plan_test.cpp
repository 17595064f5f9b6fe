/*
 * Checks path building, sanitising and discovery parsing on JSON built by hand, with no cluster or
 * disk. PodSpec and Metadata build objects full of removable fields, and kCleanPodSpec and
 * kCleanMetadata hold what must be left of them; the sanitising tests compare whole objects
 * against these. The tests share only these builders and constants, so they can run in any order.
 */
#include "quorin/cluster/backup_plan.h"

#include <gtest/gtest.h>

#include <set>

namespace quorin::cluster {
namespace {

using nlohmann::json;

TEST(BackupPlan, ObjectPathsStayInsideTheirFolder) {
  struct Case {
    const char* resource;
    json metadata;
    std::string path;
  };
  // In "../../etc/passwd" the leading dot becomes %2E and the three slashes %2F, while later dots
  // stay because they can no longer form a folder step. The NUL case gives its length explicitly,
  // as a plain C string would end at the NUL. The last three rows have no usable name and expect
  // an empty path.
  const Case cases[] = {
      {"pods",
       {{"name", "web"}, {"namespace", "default"}},
       "pods/default/web.yaml"},
      {"namespaces", {{"name", "build"}}, "namespaces/build.yaml"},
      {"pods",
       {{"name", "../../etc/passwd"}, {"namespace", "x"}},
       "pods/x/%2E.%2F..%2Fetc%2Fpasswd.yaml"},
      {"pods", {{"name", ".."}, {"namespace", ".."}}, "pods/%2E./%2E..yaml"},
      {"configmaps", {{"name", ".hidden"}}, "configmaps/%2Ehidden.yaml"},
      {"configmaps",
       {{"name", std::string("a\0b", 3)}},
       "configmaps/a%00b.yaml"},
      // "%" is escaped too, so an escaped name never meets a real one.
      {"configmaps", {{"name", "a%2Fb"}}, "configmaps/a%252Fb.yaml"},
      {"pods/log", {{"name", "web"}}, "pods%2Flog/web.yaml"},
      {"pods", {{"name", "web"}, {"namespace", ""}}, "pods/web.yaml"},
      {"pods", {{"name", ""}}, ""},
      {"pods", {{"name", 7}}, ""},
      {"pods", json::object(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectPath(c.resource, {{"metadata", c.metadata}}), c.path)
        << c.metadata.dump();
  }
}

TEST(BackupPlan, NamesTooLongForAFileGetAShortUniqueForm) {
  // Kubernetes allows 253 characters; with ".yaml" or escapes that is more
  // than a file name holds.
  const std::string fits(250, 'a');
  // 250 characters plus the 5 of ".yaml" are exactly 255, the longest name that stays unshortened;
  // 251 is the first that does not.
  EXPECT_EQ(FittedFileName(fits, ".yaml"), fits + ".yaml");
  // The tail takes 70 bytes, so the cut starts at 185. An escape starting at 183 pulls it back to
  // 183, one starting at 188 or 189 lies beyond it and leaves it at 185, and the two-byte
  // character at 184 pulls it back to 184. The run of 150 slashes has an escape starting at 184,
  // so the cut lands there too.
  const std::string names[] = {
      std::string(251, 'a'),
      std::string(252, 'a'),
      std::string(253, 'a'),
      std::string(252, 'a') + "b",
      std::string(100, 'a') + std::string(150, '/'),
      // An escape that the cut would split.
      std::string(183, 'a') + "/" + std::string(70, 'b'),
      std::string(188, 'a') + "/" + std::string(64, 'b'),
      std::string(189, 'a') + "/" + std::string(63, 'b'),
      // A character that the cut would split.
      std::string(184, 'a') + "\xc3\xa9" + std::string(70, 'b'),
  };
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string file = FittedFileName(name, ".yaml");
    EXPECT_LE(file.size(), kMostFileNameBytes) << name;
    // Six of these names share the same first 185 letters, so only the digest keeps their files
    // apart; insert() reports false on a repeat.
    EXPECT_TRUE(seen.insert(file).second) << "shared: " << file;
    // The start of the name, then "~" and 64 hex digits.
    const size_t tilde = file.rfind('~');
    // Neither the hex digits nor ".yaml" contain "~", so the last one found is the separator. The
    // test stops here without it, since the sizes below would mean nothing.
    ASSERT_NE(tilde, std::string::npos) << file;
    EXPECT_EQ(file.size() - tilde, 1 + 64 + 5) << file;
    const std::string start = file.substr(0, tilde);
    // rfind with position 0 matches only at the beginning, so this asks whether the kept part is a
    // prefix of the full safe name.
    EXPECT_EQ(SafeFileName(name).rfind(start, 0), 0u) << file;
    // The shortest start among these names is 183 bytes; 150 leaves room while still catching a
    // cut that runs back too far.
    EXPECT_GE(start.size(), 150u) << file;
    // No escape and no UTF-8 character is cut in two.
    EXPECT_EQ(start.find('%', start.size() >= 2 ? start.size() - 2 : 0),
              std::string::npos)
        << file;
    // 0xc3 is the first byte of the two-byte character above, so ending on it would mean that its
    // second byte was lost.
    EXPECT_NE(static_cast<unsigned char>(start.back()), 0xc3) << file;
  }
  // The SHA-256 of the name itself.
  EXPECT_EQ(FittedFileName(std::string(253, 'a'), ".yaml"),
            std::string(185, 'a') +
                "~32859a3ab65ac52932e16fad6060653636d6746f52b4cb205f4f121569c4"
                "99f5.yaml");
  // The folders stay readable and only the long last part is shortened. The digest is left out of
  // the comparison.
  EXPECT_EQ(ObjectPath("configmaps", {{"metadata",
                                       {{"name", std::string(253, 'c')},
                                        {"namespace", "default"}}}})
                .rfind("configmaps/default/" + std::string(185, 'c') + "~", 0),
            0u);
}

// The namespace is a folder of its own, giving configmaps/a/settings.yaml and
// configmaps/b/settings.yaml; without it the second would take the place of the first.
TEST(BackupPlan, SameNameInTwoNamespacesGivesTwoFiles) {
  const json a = {{"metadata", {{"name", "settings"}, {"namespace", "a"}}}};
  const json b = {{"metadata", {{"name", "settings"}, {"namespace", "b"}}}};
  EXPECT_NE(ObjectPath("configmaps", a), ObjectPath("configmaps", b));
}

// Holds each pod-spec field that sanitising can remove, next to restartPolicy, image and ports,
// which must survive. Lists are written with json::array because a bare brace list of string-keyed
// pairs is read as an object.
json PodSpec(const std::string& account) {
  return {
      {"dnsPolicy", "ClusterFirst"},
      {"nodeName", "node-1"},
      {"terminationGracePeriodSeconds", 30},
      {"restartPolicy", "Always"},
      {"serviceAccountName", account},
      {"containers",
       json::array({{{"name", "web"},
                     {"image", "nginx:1.25"},
                     {"ports", json::array({{{"containerPort", 80}}})},
                     {"terminationMessagePath", "/dev/termination-log"}}})},
      {"initContainers",
       json::array({{{"name", "init"},
                     {"image", "busybox"},
                     {"terminationMessagePath", "/dev/termination-log"}}})}};
}

// Has all six metadata fields and all seven annotations that cleanUpObjectMeta erases, plus labels
// and one foreign annotation that must remain. A key added to that function belongs here too, or
// no test covers it.
json Metadata() {
  return {{"name", "web"},
          {"namespace", "default"},
          {"labels", {{"app", "web"}}},
          {"creationTimestamp", "2026-01-01T00:00:00Z"},
          {"resourceVersion", "12"},
          {"selfLink", "/api/v1/x"},
          {"uid", "u"},
          {"generateName", "web-"},
          {"generation", 3},
          {"annotations",
           {{"deployment.kubernetes.io/revision", "3"},
            {"deployment.kubernetes.io/desired-replicas", "1"},
            {"deployment.kubernetes.io/max-replicas", "2"},
            {"controller-uid", "c"},
            {"pod-template-hash", "h"},
            {"pv.kubernetes.io/bind-completed", "yes"},
            {"pv.kubernetes.io/bound-by-controller", "yes"},
            {"team.example.com/owner", "platform"}}}};
}

// Has no serviceAccountName, so it matches PodSpec("default") as it stands; a named account has to
// be added back by the test.
const json kCleanPodSpec = {
    {"restartPolicy", "Always"},
    {"containers",
     json::array({{{"name", "web"},
                   {"image", "nginx:1.25"},
                   {"ports", json::array({{{"containerPort", 80}}})}}})},
    {"initContainers",
     json::array({{{"name", "init"}, {"image", "busybox"}}})}};

const json kCleanMetadata = {
    {"name", "web"},
    {"namespace", "default"},
    {"labels", {{"app", "web"}}},
    {"annotations", {{"team.example.com/owner", "platform"}}}};

TEST(BackupPlan, SanitizeDeploymentKeepsWhatIsNeededToApplyIt) {
  json deployment = {{"metadata", Metadata()},
                     {"spec",
                      {{"replicas", 1},
                       {"template",
                        {{"metadata", {{"labels", {{"app", "web"}}}}},
                         {"spec", PodSpec("default")}}}}},
                     {"status", {{"readyReplicas", 1}}}};
  // The kind is not Pod, so the pod spec is reached only through spec.template. The replicas and
  // the template's labels must come through unchanged.
  SanitizeObject(deployment, "Deployment");
  const json expected = {{"metadata", kCleanMetadata},
                         {"spec",
                          {{"replicas", 1},
                           {"template",
                            {{"metadata", {{"labels", {{"app", "web"}}}}},
                             {"spec", kCleanPodSpec}}}}}};
  // Comparing whole objects catches both a field left behind and one removed by mistake. Key order
  // plays no part in the comparison.
  EXPECT_EQ(deployment, expected) << deployment.dump(2);
}

TEST(BackupPlan, SanitizePodKeepsANamedServiceAccount) {
  for (const char* account : {"default", "build"}) {
    json pod = {{"metadata", Metadata()},
                {"spec", PodSpec(account)},
                {"status", {{"phase", "Running"}}}};
    SanitizeObject(pod, "Pod");
    json spec = kCleanPodSpec;
    // "build" must survive, so it is put back into the expected spec; for "default" the field has
    // to be gone.
    if (std::string(account) != "default") spec["serviceAccountName"] = account;
    EXPECT_EQ(pod, json({{"metadata", kCleanMetadata}, {"spec", spec}}))
        << account;
  }
}

TEST(BackupPlan, SanitizeLeavesTheSpecOfOtherKindsAlone) {
  // A spec that looks like a pod spec but is not one keeps every field.
  json object = {{"metadata", {{"name", "x"}}},
                 {"spec", {{"nodeName", "n"}, {"dnsPolicy", "Default"}}}};
  // This copy is taken before the call because SanitizeObject edits its argument in place.
  const json before = object;
  SanitizeObject(object, "CronTab");
  EXPECT_EQ(object, before);
  // Odd shapes do not throw.
  json odd = {{"metadata", "text"},
              {"spec", {{"template", {{"spec", {{"containers", "none"}}}}}}}};
  // Metadata that is text and containers that are no list are both passed over. The kind Pod sends
  // the outer spec through cleanUpPodSpec as well as the template's.
  SanitizeObject(odd, "Pod");
  EXPECT_EQ(odd["metadata"], "text");
}

TEST(BackupPlan, PreferredVersionsCoreFirstInServerOrder) {
  const json core = {{"versions", json::array({"v1"})}};
  // The second group prefers v1 although v1beta1 is listed first, so taking the first entry would
  // fail here. The third names no preferred version and falls back to its first.
  const json groups = {
      {"groups",
       json::array(
           {{{"name", "apps"},
             {"versions", json::array({{{"groupVersion", "apps/v1"}}})},
             {"preferredVersion", {{"groupVersion", "apps/v1"}}}},
            {{"name", "stable.example.com"},
             {"versions",
              json::array({{{"groupVersion", "stable.example.com/v1beta1"}},
                           {{"groupVersion", "stable.example.com/v1"}}})},
             {"preferredVersion", {{"groupVersion", "stable.example.com/v1"}}}},
            {{"name", "nopreferred"},
             {"versions",
              json::array({{{"groupVersion", "nopreferred/v2"}}})}}})}};
  auto versions = PreferredGroupVersions(core, groups);
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions.value(),
            (std::vector<std::string>{"v1", "apps/v1", "stable.example.com/v1",
                                      "nopreferred/v2"}));
  EXPECT_FALSE(PreferredGroupVersions(json::array(), groups).ok());
}

TEST(BackupPlan, GroupVersionsAndListPaths) {
  struct Case {
    const char* gv;
    bool ok;
    const char* group;
    const char* version;
    const char* path;
  };
  const Case cases[] = {
      {"v1", true, "", "v1", "/api/v1/pods"},
      {"apps/v1", true, "apps", "v1", "/apis/apps/v1/pods"},
      {"", false, "", "", ""},
      {"a/b/c", false, "", "", ""},
      {"/v1", false, "", "", ""},
      {"apps/", false, "", "", ""},
  };
  for (const Case& c : cases) {
    // The "?" values show that the call really writes: for "v1" the group must become empty, not
    // just be left alone.
    std::string group = "?", version = "?";
    EXPECT_EQ(SplitGroupVersion(c.gv, &group, &version), c.ok) << c.gv;
    // Refused inputs stop here, as the outputs are not set and ListPath needs a valid
    // group/version; the empty strings in those rows are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(ListPath(c.gv, "pods"), c.path);
  }
}

TEST(BackupPlan, ResourceListAndItsDescription) {
  const json list = {
      {"resources", json::array({{{"name", "pods"},
                                  {"namespaced", true},
                                  {"kind", "Pod"},
                                  {"verbs", json::array({"get", "list"})},
                                  {"shortNames", json::array({"po"})}},
                                 {{"name", "namespaces"},
                                  {"namespaced", false},
                                  {"kind", "Namespace"},
                                  {"verbs", json::array({"get"})}},
                                 {{"kind", "NoName"}}})}};
  auto resources = ParseResourceList(list);
  ASSERT_TRUE(resources.ok());
  // Three entries go in and two come out, since the one without a name is skipped. ASSERT ends the
  // test before the indexing below could run past the end.
  ASSERT_EQ(resources.value().size(), 2u);
  EXPECT_EQ(DescribeResource(resources.value()[0]),
            "{pods true Pod [get list] [po]}");
  // The missing shortNames reads as an empty list and prints as "[]", so the description keeps its
  // five parts.
  EXPECT_EQ(DescribeResource(resources.value()[1]),
            "{namespaces false Namespace [get] []}");
  EXPECT_FALSE(ParseResourceList(json::array()).ok());
}

}  // namespace
}  // namespace quorin::cluster

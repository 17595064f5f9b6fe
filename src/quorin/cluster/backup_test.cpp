/*
 * Runs getAndWriteAllObjectsFromCluster against canned HTTP answers with a backup folder under the
 * fake home, then checks the files on disk and the printed summary. ExpectCluster sets up the
 * whole exchange, from discovery to the lists, and must be called before the run. An incomplete
 * backup is expected to give 1 from RunToExit, a complete one -1.
 */
#include "quorin/cluster/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::cluster {
namespace {

using nlohmann::json;

HttpResponse Reply(long status, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

// The path is captured by value because the check runs later, when the argument is gone. The
// expected URL has one slash after the host, whether or not the server setting ends in one.
testing::FakeHttp::Check Path(const std::string& path) {
  return [path](const HttpRequest& r) {
    EXPECT_EQ(r.url, "https://kube.test" + path);
  };
}

// Both arguments are pasted into the JSON as they are, so `data` must be valid JSON itself and
// `name` must need no escaping.
std::string ConfigMap(const std::string& name, const std::string& data) {
  return R"({"metadata":{"name":")" + name +
         R"(","namespace":"team"},"data":)" + data + "}";
}

// Uses lstat so that a link counts as present even when its target does not exist.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A discovery of one core resource that lists, and two that cannot be
// listed, then `items` as the config maps' list.
void ExpectCluster(testing::FakeHttp& http, const std::string& items) {
  http.Expect(Path("/api"), Reply(200, R"({"versions":["v1"]})"));
  http.Expect(Path("/apis"), Reply(200, R"({"groups":[]})"));
  http.Expect(Path("/api/v1"), Reply(200, R"({"resources":[
      {"name":"configmaps","namespaced":true,"kind":"ConfigMap",
       "verbs":["get","list"],"shortNames":["cm"]},
      {"name":"pods/log","namespaced":true,"kind":"Pod","verbs":["get"]},
      {"name":"bindings","namespaced":true,"kind":"Binding",
       "verbs":["create"]}]})"));
  http.Expect(
      Path("/api/v1/configmaps?pretty=true"),
      Reply(200, R"({"kind":"ConfigMapList","items":[)" + items + "]}"));
  // Neither this resource nor the next has the "list" verb, yet a request is expected for each.
  // Their 404 and 405 are the "2 resource types could not be listed" of the summaries below.
  http.Expect(Path("/api/v1/pods/log?pretty=true"),
              Reply(404, R"({"kind":"Status","message":"not found"})"));
  http.Expect(Path("/api/v1/bindings?pretty=true"),
              Reply(405, R"({"kind":"Status","message":"not allowed"})"));
}

// Names as long as Kubernetes allows and objects nested far deeper than a
// recursive writer's stack holds are written; one object that cannot be
// written leaves the others written, is named, and fails the run.
TEST(BackupTest, EveryObjectThatCanBeWrittenIsAndTheRestIsNamed) {
  testing::FakeSeams f;
  const std::string out = f.home.path() + "/backup";
  ASSERT_EQ(util::MakeDirs(out + "/configmaps/team", 0700), nullptr);
  // A link planted where one object goes: it is not followed.
  ASSERT_EQ(::symlink((f.home.path() + "/elsewhere").c_str(),
                      (out + "/configmaps/team/planted.yaml").c_str()),
            0);
  const int depth = 20000;
  // Built as text, 20000 opening and 20000 closing brackets, so the test itself needs no recursion
  // to make it.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string items = ConfigMap("first", R"({"k":"v"})");
  for (char c : {'a', 'b', 'c'}) {
    // 253 characters plus ".yaml" are 258 bytes, over the limit of 255, so these three are stored
    // under shortened names.
    items += "," + ConfigMap(std::string(253, c), R"({"k":"long"})");
  }
  // Placed before "deep" and "last", so their files show that the run went on after this failure.
  items += "," + ConfigMap("planted", "{}");
  items += "," + ConfigMap("deep", R"({"nested":)" + deep + "}");
  items += "," + ConfigMap("last", "{}");
  ExpectCluster(f.http, items);

  backupReq request;
  request.backupDir = out;
  request.clusterName = "c";
  KubeAccess access;
  access.server = "https://kube.test";
  EXPECT_EQ(f.RunToExit([&] {
    getAndWriteAllObjectsFromCluster(f.seams(), request, access);
  }),
            1);

  const std::string folder = out + "/configmaps/team/";
  for (const char* name : {"first.yaml", "deep.yaml", "last.yaml"}) {
    EXPECT_TRUE(Exists(folder + name)) << name;
  }
  for (char c : {'a', 'b', 'c'}) {
    bool found = false;
    // The shortened name ends in a digest, so the folder is searched for the 185 kept letters and
    // "~" instead of a fixed name.
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      const std::string entry = file.path().filename();
      if (entry.rfind(std::string(185, c) + "~", 0) == 0) {
        found = true;
        const std::string text = util::ReadFile(folder + entry).value();
        // The object keeps its own name.
        EXPECT_NE(text.find("name: " + std::string(253, c) + "\n"),
                  std::string::npos);
      }
    }
    EXPECT_TRUE(found) << c;
  }
  // Writing through the planted link would have created this file.
  EXPECT_FALSE(Exists(f.home.path() + "/elsewhere"));
  const std::string deep_text = util::ReadFile(folder + "deep.yaml").value();
  EXPECT_NE(deep_text.find("data:\n  nested:\n  - - - - "), std::string::npos);

  const std::string printed = f.Out();
  // Seven objects are listed and the planted one fails, which leaves 6. The text stops after the
  // path, so the reason that follows is not compared.
  const std::string summary =
      "Backup in " + out +
      ": 6 objects of 1 resource type\n"
      "  configmaps: 6\n"
      "2 resource types could not be listed (-v 1 names them)\n"
      "1 object was not written:\n"
      "  configmaps/team/planted.yaml: open " +
      folder + "planted.yaml: ";
  EXPECT_NE(printed.find(summary), std::string::npos) << printed;
  EXPECT_NE(printed.find("The backup in " + out +
                         " is incomplete; mend the causes above and run "
                         "`quorin cluster backup` again\n"),
            std::string::npos)
      << printed;
}

TEST(BackupTest, ACompleteBackupEndsWithItsSummary) {
  testing::FakeSeams f;
  const std::string out = f.home.path() + "/backup";
  ASSERT_EQ(util::MakeDirs(out, 0700), nullptr);
  std::string items;
  // 1000 is exactly kAskAboveObjects, the largest count that needs no question to the user.
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) items += ",";
    items += ConfigMap("cm-" + std::to_string(i), R"({"line":"x"})");
  }
  ExpectCluster(f.http, items);
  backupReq request;
  request.backupDir = out;
  KubeAccess access;
  // The trailing slash must not be doubled in the requests, whose URLs are checked exactly.
  access.server = "https://kube.test/";
  EXPECT_EQ(f.RunToExit([&] {
    getAndWriteAllObjectsFromCluster(f.seams(), request, access);
  }),
            -1);
  size_t files = 0;
  for (const auto& file :
       std::filesystem::directory_iterator(out + "/configmaps/team")) {
    files += file.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1000u);
  const std::string printed = f.Out();
  const std::string tail = "Backup in " + out +
                           ": 1000 objects of 1 resource type\n"
                           "  configmaps: 1000\n"
                           "2 resource types could not be listed (-v 1 "
                           "names them)\n";
  // Keeps the unsigned subtraction below from wrapping when too little was printed. Comparing the
  // very end shows that nothing follows the summary, such as a note about an incomplete backup.
  ASSERT_GE(printed.size(), tail.size());
  EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail) << printed;
}

}  // namespace
}  // namespace quorin::cluster

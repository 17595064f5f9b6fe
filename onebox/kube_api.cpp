/*
 * Answers read-only Kubernetes API requests below one path prefix. A request is split into path
 * segments, checked for team, cluster and bearer token, and then either answered as discovery or
 * matched against the resource table, which decides what can be listed and whether it is
 * namespaced. The objects are a seed plus those of an optional JSON file per cluster, filtered by
 * kind, group and namespace, and leave as a single object, a list or a table. The cluster is
 * looked up again for each request; only parsed files are kept, under a mutex, since the HTTP
 * server runs handlers on several threads.
 */
#include "onebox/kube_api.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "onebox/database.h"
#include "onebox/http_server.h"
#include "onebox/kube_objects.h"
#include "onebox/state.h"

namespace onebox {
namespace {

using nlohmann::json;

// The trailing slash makes HttpServer match every path below it, and Handle's offset into the path
// counts on it.
constexpr char kPrefix[] = "/k8s/";

struct Cluster {
  std::string name;  // lower case, as in the API address
  // While this is empty, Authorized refuses every request for the cluster.
  std::string bearer_token;
  // Seconds since the Unix epoch.
  int64_t created_at = 0;
};

// Empty parts are dropped, so doubled and trailing slashes do not matter: "/a//b/" gives "a" and
// "b".
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '/')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Always UTC: 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a local struct, where gmtime would
// share one between the handler threads.
std::string Rfc3339(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// kubectl's short age: "45s", "12m", "5h", "3d".
std::string Age(const json& object) {
  // The second value() call throws unless metadata is an object; ObjectsOf lets only such objects
  // through.
  const std::string created =
      object.value("metadata", json::object()).value("creationTimestamp", "");
  std::tm tm{};
  if (created.empty() ||
      strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) {
    return "<unknown>";
  }
  // timegm reads the fields as UTC, where mktime would apply the local time zone. A creation time
  // in the future counts as age 0.
  const int64_t age = std::max<int64_t>(0, std::time(nullptr) - timegm(&tm));
  // A unit is kept until two of the next are full: 119 seconds print as "119s", 120 as "2m", 7199
  // as "119m" and 7200 as "2h".
  if (age < 120) return std::to_string(age) + "s";
  if (age < 2 * 3600) return std::to_string(age / 60) + "m";
  if (age < 2 * 86400) return std::to_string(age / 3600) + "h";
  return std::to_string(age / 86400) + "d";
}

void Answer(HttpResponse& response, int code, const json& body,
            bool pretty = false) {
  // An indent of -1 makes dump() write everything on one line.
  response.Set(code, body.dump(pretty ? 2 : -1) + "\n", "application/json");
}

// Clients read errors from a Status object, so the code goes out twice: as the HTTP status and in
// the body.
void Failure(HttpResponse& response, int code, const std::string& reason,
             const std::string& message) {
  Answer(response, code,
         {{"kind", "Status"},
          {"apiVersion", "v1"},
          {"metadata", json::object()},
          {"status", "Failure"},
          {"message", message},
          {"reason", reason},
          {"code", code}});
}

void NotFound(HttpResponse& response) {
  Failure(response, 404, "NotFound",
          "the server could not find the requested resource");
}

// An unknown group version would give an empty list instead of an error, so Handle checks
// HasGroupVersion first.
json ResourceList(const std::string& group_version) {
  json resources = json::array();
  for (const KubeResource& r : KubeResources()) {
    if (r.GroupVersion() != group_version) continue;
    json entry = {{"name", r.name},
                  {"singularName", ""},
                  {"namespaced", r.namespaced},
                  {"kind", r.kind},
                  {"verbs", r.verbs}};
    if (!r.short_names.empty()) entry["shortNames"] = r.short_names;
    resources.push_back(std::move(entry));
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group_version},
          {"resources", resources}};
}

json GroupList() {
  json groups = json::array();
  for (const KubeGroup& group : KubeGroups()) {
    json versions = json::array();
    for (const std::string& version : group.versions) {
      versions.push_back(
          {{"groupVersion", group.name + "/" + version}, {"version", version}});
    }
    // The first version is the preferred one. Each group needs at least one, as front() on an
    // empty array is undefined.
    groups.push_back({{"name", group.name},
                      {"versions", versions},
                      {"preferredVersion", versions.front()}});
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

bool HasGroupVersion(const std::string& group_version) {
  for (const KubeResource& r : KubeResources()) {
    if (r.GroupVersion() == group_version) return true;
  }
  return false;
}

// Compares the full resource name only; short names are advertised by ResourceList but do not
// match in a path. The result points into the table and is not a copy.
const KubeResource* FindResource(const std::string& group_version,
                                 const std::string& name) {
  for (const KubeResource& r : KubeResources()) {
    if (r.GroupVersion() == group_version && r.name == name) return &r;
  }
  return nullptr;
}

// The core group has no slash and so an empty name: "v1" gives "", "apps/v1" gives "apps".
std::string GroupOf(const std::string& api_version) {
  const size_t slash = api_version.find('/');
  return slash == std::string::npos ? "" : api_version.substr(0, slash);
}

class KubeApi {
 public:
  KubeApi(State* state, std::string team_id, std::string data_dir)
      : state_(state),
        team_id_(std::move(team_id)),
        data_dir_(std::move(data_dir)) {}

  // Consumes `parts` from the front, so each stage sees only what is left. For
  // /k8s/<team>/<cluster>/apis/apps/v1/namespaces/default/deployments/web, the team and cluster go
  // first, then "apis/apps/v1" becomes `gv`, and the last four segments select the object.
  void Handle(const HttpRequest& request, HttpResponse& response) {
    // sizeof counts the terminating NUL, so the offset is 6 - 2 = 4, the prefix's second slash.
    // The route matches only paths that start with the prefix, so substr stays in range.
    std::vector<std::string> parts =
        Segments(request.path.substr(sizeof(kPrefix) - 2));
    if (parts.size() < 2 || parts[0] != team_id_) return NotFound(response);
    std::optional<Cluster> cluster = FindCluster(parts[1]);
    if (!cluster || !Authorized(request, *cluster)) {
      // Unknown clusters look like wrong tokens: no probing for names.
      return Failure(response, 401, "Unauthorized", "Unauthorized");
    }
    parts.erase(parts.begin(), parts.begin() + 2);
    // Affects single objects and lists; discovery answers, tables and failures stay on one line.
    const bool pretty = request.query.find("pretty=true") != std::string::npos;
    if (parts.size() == 1 && parts[0] == "version") {
      return Answer(response, 200,
                    {{"major", "1"},
                     {"minor", "29"},
                     {"gitVersion", "v1.29.4"},
                     {"platform", "linux/amd64"}});
    }
    if (parts.size() == 1 && parts[0] == "api") {
      return Answer(response, 200,
                    {{"kind", "APIVersions"},
                     {"versions", json::array({"v1"})},
                     {"serverAddressByClientCIDRs", json::array()}});
    }
    if (parts.size() == 1 && parts[0] == "apis") {
      return Answer(response, 200, GroupList());
    }
    std::string gv;
    // The core group sits at api/<version>, named groups at apis/<group>/<version>, hence two
    // segments here and three below. A group without a version, such as "apis/apps", ends in 404.
    if (parts.size() >= 2 && parts[0] == "api") {
      gv = parts[1];
      parts.erase(parts.begin(), parts.begin() + 2);
    } else if (parts.size() >= 3 && parts[0] == "apis") {
      gv = parts[1] + "/" + parts[2];
      parts.erase(parts.begin(), parts.begin() + 3);
    } else {
      return NotFound(response);
    }
    if (!HasGroupVersion(gv)) return NotFound(response);
    if (parts.empty()) return Answer(response, 200, ResourceList(gv));

    // [res] | [res, name] | [namespaces, ns, res] | [namespaces, ns, res, name]
    std::string ns, resource_name, object_name;
    // Needs three segments: "namespaces/default" alone falls to the else branch and addresses the
    // namespace object named "default".
    if (parts[0] == "namespaces" && parts.size() >= 3) {
      ns = parts[1];
      resource_name = parts[2];
      if (parts.size() == 4) object_name = parts[3];
      if (parts.size() > 4) return NotFound(response);
    } else {
      resource_name = parts[0];
      if (parts.size() == 2) object_name = parts[1];
      if (parts.size() > 2) return NotFound(response);
    }
    const KubeResource* resource = FindResource(gv, resource_name);
    if (resource == nullptr) return NotFound(response);
    if (!ns.empty() && !resource->namespaced) return NotFound(response);
    // A namespaced object is addressed inside its namespace only.
    if (!object_name.empty() && ns.empty() && resource->namespaced) {
      return NotFound(response);
    }
    const std::vector<json> objects = ObjectsOf(*cluster, *resource, gv, ns);
    if (!object_name.empty()) {
      // A resource that cannot be listed may still be read by name if its verbs include "get".
      if (!resource->Lists() &&
          std::find(resource->verbs.begin(), resource->verbs.end(), "get") ==
              resource->verbs.end()) {
        return MethodNotAllowed(response);
      }
      // The first match wins, and ObjectsOf puts the seed before the cluster's file, so a seed
      // object hides one of the same name from the file.
      for (const json& object : objects) {
        if (object["metadata"].value("name", "") == object_name) {
          if (WantsTable(request)) {
            return Answer(response, 200, Table({object}));
          }
          return Answer(response, 200, object, pretty);
        }
      }
      return Failure(response, 404, "NotFound",
                     resource->name + " \"" + object_name + "\" not found");
    }
    if (!resource->Lists()) return MethodNotAllowed(response);
    if (WantsTable(request)) return Answer(response, 200, Table(objects));
    json items = json::array();
    // Built-in kinds come without apiVersion and kind in a list, as from a
    // real API server; custom resources keep theirs.
    const bool builtin = resource->group.empty() || resource->group == "apps";
    // Copies each object, because `objects` is const and the fields are erased in place.
    for (json object : objects) {
      if (builtin) {
        object.erase("apiVersion");
        object.erase("kind");
      }
      items.push_back(std::move(object));
    }
    Answer(response, 200,
           {{"kind", resource->kind + "List"},
            {"apiVersion", gv},
            {"metadata", {{"resourceVersion", "9000"}}},
            {"items", std::move(items)}},
           pretty);
  }

 private:
  static void MethodNotAllowed(HttpResponse& response) {
    Failure(response, 405, "MethodNotAllowed",
            "the server does not allow this method on the requested resource");
  }

  static bool WantsTable(const HttpRequest& request) {
    // kubectl asks for tables with a media type such as
    // "application/json;as=Table;v=v1;g=meta.k8s.io"; a substring test also finds it among several
    // alternatives.
    return request.Header("Accept").find("as=Table") != std::string::npos;
  }

  static json Table(const std::vector<json>& objects) {
    json rows = json::array();
    for (const json& object : objects) {
      // Clients pair cells with columns by position, so this order must follow `columns` below. []
      // on a const json needs the key to exist, which ObjectsOf ensures for metadata.
      rows.push_back(
          {{"cells",
            json::array({object["metadata"].value("name", ""), Age(object)})},
           {"object",
            {{"kind", "PartialObjectMetadata"},
             {"apiVersion", "meta.k8s.io/v1"},
             {"metadata", object["metadata"]}}}});
    }
    json columns =
        json::array({{{"name", "Name"},
                      {"type", "string"},
                      {"format", "name"},
                      {"description", "Name of the object"},
                      {"priority", 0}},
                     {{"name", "Age"},
                      {"type", "string"},
                      {"format", ""},
                      {"description", "Time since the object was created"},
                      {"priority", 0}}});
    return {{"kind", "Table"},
            {"apiVersion", "meta.k8s.io/v1"},
            {"metadata", {{"resourceVersion", "9000"}}},
            {"columnDefinitions", columns},
            {"rows", rows}};
  }

  // The name must arrive in lower case, since it is compared with lower(name); an upper-case
  // letter in the address finds nothing.
  std::optional<Cluster> FindCluster(const std::string& lower_name) {
    return state_->WithDatabase([&](Database& db) -> std::optional<Cluster> {
      Statement query(db.handle(),
                      "SELECT name, bearer_token, created_at FROM clusters "
                      "WHERE team_id = ?1 AND lower(name) = ?2");
      query.Bind(1, team_id_).Bind(2, lower_name);
      if (!query.Step()) return std::nullopt;
      // Takes the lower-case spelling instead of the stored one, so ExtraObjects looks for a
      // lower-case file name.
      return Cluster{lower_name, query.ColumnText(1), query.ColumnInt(2)};
    });
  }

  static bool Authorized(const HttpRequest& request, const Cluster& cluster) {
    const std::string header = request.Header("Authorization");
    const std::string expected = "Bearer " + cluster.bearer_token;
    // An empty token is refused first, or a bare "Bearer " would match it. The sizes must agree
    // before CRYPTO_memcmp, which reads the same length from both sides and whose running time
    // does not tell where they differ.
    return !cluster.bearer_token.empty() && header.size() == expected.size() &&
           CRYPTO_memcmp(header.data(), expected.data(), header.size()) == 0;
  }

  // The objects of `resource` in namespace `ns` (every namespace when
  // empty), with apiVersion set to `gv`.
  std::vector<json> ObjectsOf(const Cluster& cluster,
                              const KubeResource& resource,
                              const std::string& gv, const std::string& ns) {
    const std::vector<json> seed = SeedObjects(Rfc3339(cluster.created_at));
    // Holding the shared_ptr keeps these objects alive through the loop, even if another request
    // replaces the cache entry meanwhile.
    std::shared_ptr<const std::vector<json>> extra = ExtraObjects(cluster);
    std::vector<json> out;
    for (const std::vector<json>* objects : {&seed, extra.get()}) {
      for (const json& object : *objects) {
        const auto kind = object.find("kind");
        const auto api = object.find("apiVersion");
        const auto metadata = object.find("metadata");
        // Compares the group without its version, so an object stored as "apps/v1beta1" is also
        // served under "apps/v1", with its apiVersion rewritten below.
        if (kind == object.end() || *kind != resource.kind ||
            api == object.end() || !api->is_string() ||
            GroupOf(api->get<std::string>()) != resource.group ||
            metadata == object.end() || !metadata->is_object()) {
          continue;
        }
        if (!ns.empty() && metadata->value("namespace", "") != ns) continue;
        // The rewrite touches the copy only; the original may sit in the cache, shared with other
        // requests.
        out.push_back(object);
        out.back()["apiVersion"] = gv;
      }
    }
    return out;
  }

  // The objects of the cluster's file, parsed again only when the file
  // changes: a list request of a large cluster should not parse megabytes.
  std::shared_ptr<const std::vector<json>> ExtraObjects(
      const Cluster& cluster) {
    const std::string path = data_dir_ + "/kube/" + cluster.name + ".json";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // A cluster without a file is normal and has just its seed objects.
      return std::make_shared<const std::vector<json>>();
    }
    // Modification time in nanoseconds plus size. It is taken before the file is read: if the file
    // changes in between, the new content is filed under the old stamp, and the next request
    // parses it again.
    const std::pair<int64_t, int64_t> stamp{
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
            info.st_mtim.tv_nsec,
        static_cast<int64_t>(info.st_size)};
    {
      // Released before parsing, so a large file does not hold up requests for other clusters. Two
      // requests may then parse the same file at once; the later one's result stays in the cache.
      std::lock_guard guard(cache_lock_);
      auto cached = cache_.find(path);
      if (cached != cache_.end() && cached->second.first == stamp) {
        return cached->second.second;
      }
    }
    auto objects = std::make_shared<std::vector<json>>();
    std::ifstream in(path);
    // With exceptions off, broken JSON gives a discarded value, which is not an array. Such a file
    // counts as empty, and that result is cached until the file changes.
    json list = json::parse(in, nullptr, false);
    if (list.is_array()) {
      for (json& object : list) {
        if (object.is_object()) objects->push_back(std::move(object));
      }
    }
    std::lock_guard guard(cache_lock_);
    cache_[path] = {stamp, objects};
    return objects;
  }

  // Not owned; it must outlive the route that holds this object.
  State* state_;
  std::string team_id_;
  std::string data_dir_;
  // Guards cache_ alone; the other members are not changed after construction.
  std::mutex cache_lock_;
  // Maps a file's path to its stamp and the objects parsed from it.
  std::map<std::string, std::pair<std::pair<int64_t, int64_t>,
                                  std::shared_ptr<const std::vector<json>>>>
      cache_;
};

}  // namespace

// The route's lambda shares ownership of the KubeApi, so it and its cache live as long as the
// route. A shared_ptr is needed because std::function requires a copyable callable. Call this
// before the server's Listen.
void MountKubeApi(HttpServer& server, State* state, const std::string& team_id,
                  const std::string& data_dir) {
  auto api = std::make_shared<KubeApi>(state, team_id, data_dir);
  server.Route("GET", kPrefix,
               [api](const HttpRequest& request, HttpResponse& response) {
                 api->Handle(request, response);
               });
}

}  // namespace onebox

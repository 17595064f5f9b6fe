/*
 * Saves the objects of a Kubernetes cluster as YAML files, in a folder per resource type. Backup
 * first settles how to reach the API server, from a local kubeconfig or else from the platform,
 * and brings either source into one KubeAccess. It then creates the target folder, asks the server
 * for its groups and resource types, and lists and writes each type in turn. Failures before the
 * first listing end the run, whereas a failing type or object is recorded in a ResourceOutcome and
 * the work goes on. The summary is printed from those outcomes and ends in Fatalln if an object
 * could not be written.
 */
#include "quorin/cluster/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "quorin/cluster/backup_plan.h"
#include "quorin/diag/log.h"
#include "quorin/platform/client.h"
#include "quorin/platform/rpc_error.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/strings.h"
#include "quorin/util/yaml.h"
#include "velmora/kubernetes/v1beta1/cluster.grpc.pb.h"

namespace quorin::cluster {
namespace {

using nlohmann::json;

// Bounds of one API request: a list of many thousands of objects still
// arrives well within them on any usable link.
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kRequestTimeout{300};

// An empty field counts as not configured and yields empty text, not an error. `what` serves only
// to name the field in the message.
Result<std::string> DecodeData(const std::string& what,
                               const std::string& base64) {
  if (base64.empty()) return std::string();
  std::optional<std::string> pem = util::Base64Decode(base64);
  if (!pem) return MakeError("kubeconfig: " + what + " is not base64");
  return *pem;
}

// PEM as is, or base64 of PEM.
Result<std::string> PemOrBase64(const std::string& what,
                                const std::string& text) {
  // rfind with position 0 tests just the start of the text, so a BEGIN line further down does not
  // count as PEM. Empty text passes through as not configured.
  if (text.empty() || text.rfind("-----BEGIN", 0) == 0) return text;
  std::optional<std::string> pem = util::Base64Decode(text);
  if (!pem)
    return MakeError("client configuration: " + what +
                     " is neither PEM nor base64");
  return *pem;
}

// A GET of `path` below the server, answered with JSON.
class KubeClient {
 public:
  KubeClient(Seams& seams, const KubeAccess& access)
      : seams_(seams), access_(access) {
    // Paths passed to Get start with a slash, so trailing ones are dropped here: a server ending
    // in "//" joined with "/api" still has a single slash between them. The access is held by
    // value, which leaves the caller's copy untouched.
    while (!access_.server.empty() && access_.server.back() == '/') {
      access_.server.pop_back();
    }
  }

  Result<json> Get(const std::string& path) {
    HttpRequest request;
    request.url = access_.server + path;
    request.headers["Accept"] = "application/json";
    // A token takes precedence over a user name and password, and basic authentication needs both
    // of the latter. With neither, no Authorization header is sent and a client certificate, if
    // set, is what identifies the caller.
    if (!access_.token.empty()) {
      request.headers["Authorization"] = "Bearer " + access_.token;
    } else if (!access_.username.empty() && !access_.password.empty()) {
      request.headers["Authorization"] =
          "Basic " +
          util::Base64Encode(access_.username + ":" + access_.password);
    }
    request.tls.ca_pem = access_.ca_pem;
    request.tls.client_cert_pem = access_.client_cert_pem;
    request.tls.client_key_pem = access_.client_key_pem;
    request.tls.insecure_skip_verify = access_.insecure_skip_tls_verify;
    request.connect_timeout = kConnectTimeout;
    request.timeout = kRequestTimeout;
    HttpResponse response = seams_.http->Send(request);
    // Failures are told apart in order: the request itself failed, the server answered outside 200
    // to 299 (a redirect counts as a failure too), or the body is not JSON.
    if (response.error) return response.error;
    if (response.status < 200 || response.status > 299) {
      return MakeError("GET " + request.url + ": " +
                       std::to_string(response.status) + " " +
                       StatusMessage(response.body));
    }
    // With exceptions turned off, a parse failure comes back as a discarded value, which has to be
    // checked before the body is used.
    json body = json::parse(response.body, nullptr, false);
    if (body.is_discarded()) {
      return MakeError("GET " + request.url + ": the answer is not JSON");
    }
    return body;
  }

 private:
  // The message of a Kubernetes Status answer, else the start of the body.
  static std::string StatusMessage(const std::string& body) {
    // The body of a failed request may be anything, such as a proxy's HTML page. A discarded parse
    // is not an object, so it falls through to the first 200 bytes of the raw text, as does an
    // object whose message is absent or not a string.
    json status = json::parse(body, nullptr, false);
    if (status.is_object() && status.value("message", json()).is_string()) {
      return status["message"].get<std::string>();
    }
    return body.substr(0, 200);
  }

  // Held by reference, so the Seams must outlive the client.
  Seams& seams_;
  KubeAccess access_;
};

// Asks for the core versions and the named groups, reduces them to the preferred group versions,
// and fetches the resource list of each. A failed request or unreadable list fails the whole
// discovery, so a partial set of types is never returned for one.
Result<std::vector<PreferredGroup>> Discover(KubeClient& client) {
  Result<json> core = client.Get("/api");
  if (!core.ok()) return core.error();
  Result<json> groups = client.Get("/apis");
  if (!groups.ok()) return groups.error();
  Result<std::vector<std::string>> versions =
      PreferredGroupVersions(core.value(), groups.value());
  if (!versions.ok()) return versions.error();
  std::vector<PreferredGroup> out;
  for (const std::string& gv : versions.value()) {
    std::string group, version;
    // A group version that cannot be split is skipped and does not fail the discovery.
    if (!SplitGroupVersion(gv, &group, &version)) continue;
    // The core group has an empty name and its own root: "v1" is fetched from /api/v1, but
    // "apps/v1" from /apis/apps/v1.
    Result<json> list = client.Get((group.empty() ? "/api/" : "/apis/") + gv);
    if (!list.ok()) return list.error();
    Result<std::vector<ApiResource>> resources =
        ParseResourceList(list.value());
    if (!resources.ok()) return resources.error();
    out.push_back({gv, std::move(resources).value()});
  }
  return out;
}

// A directory that is really one (not a link elsewhere), created when
// missing.
Error RealDirectory(const std::string& path) {
  // EEXIST is no error yet, since it is also reported for a file or a link at that path; the check
  // below decides. Just one level is created, so the parent must already exist.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    return MakeError("mkdir " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  // lstat looks at the entry itself, so a link to a directory is refused here where stat would
  // accept it.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return MakeError(path + " is not a directory");
  }
  return nullptr;
}

// Writes owner-only without following a link at `path`: a link planted in
// the backup folder cannot make us replace the file it points to.
Error WriteObjectFile(const std::string& path, const std::string& text) {
  // O_NOFOLLOW covers only the last part of the path. The folders that BackupResource puts below
  // the backup folder go through RealDirectory for the same reason.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("open " + path + ": " + std::strerror(errno));
  Error error;
  // The mode given to open applies only when the file is created. A file left from an earlier
  // backup keeps its old mode until this call, which comes before any text is written.
  if (::fchmod(fd, 0600) != 0) {
    error = MakeError("chmod " + path + ": " + std::strerror(errno));
  }
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from where it stopped: if 4096
  // of 10000 bytes were taken, the next call offers the remaining 5904. An interrupted call is
  // repeated with nothing counted.
  while (!error && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = MakeError("write " + path + ": " + std::strerror(errno));
    else
      done += static_cast<size_t>(n);
  }
  // The descriptor is closed after a failure too. An error from close can mean that earlier writes
  // were lost, so it is reported, unless a first error is already held.
  if (::close(fd) != 0 && !error) {
    error = MakeError("close " + path + ": " + std::strerror(errno));
  }
  return error;
}

std::string TooManyQuestion(size_t count) {
  std::string text = kTooManyObjects;
  // kTooManyObjects must contain "%v"; without it find returns npos and replace throws
  // std::out_of_range.
  text.replace(text.find("%v"), 2, std::to_string(count));
  return text;
}

// What became of one resource type, for the summary at the end.
struct ResourceOutcome {
  // Set once the list has arrived in the expected shape and the type's folder exists. A return
  // before that leaves it false, and the summary counts the type among those that could not be
  // listed.
  bool listed = false;
  size_t declined = 0;  // objects left out at the user's answer
  size_t written = 0;
  // "<file or resource>: <reason>" of each object not written.
  std::vector<std::string> not_written;
};

// Lists one resource type and writes each of its objects to a file. Problems with the type as a
// whole are printed and end the function early; problems with one object are noted and the loop
// moves on.
ResourceOutcome BackupResource(Seams& seams, KubeClient& client,
                               const backupReq& request, const std::string& gv,
                               const ApiResource& resource) {
  ResourceOutcome outcome;
  Result<json> list = client.Get(ListPath(gv, resource.name) + "?pretty=true");
  if (!list.ok()) {
    term::Errorln(seams, {list.error()->Text()});
    return outcome;
  }
  // Moved, not copied: a copy of an object nested thousands of levels
  // deep would recurse as deep.
  json body = std::move(list).value();
  // Items that are missing or null are taken as an empty list. A body that is no object, or items
  // of another type, is an error.
  auto found = body.is_object() ? body.find("items") : body.end();
  if (!body.is_object() ||
      (found != body.end() && !found->is_array() && !found->is_null())) {
    term::Errorln(seams, {"list of " + resource.name + ": no items list"});
    return outcome;
  }
  json items = found == body.end() || found->is_null() ? json::array()
                                                       : std::move(*found);
  // The first part of the path from ObjectPath has to be this same folder name, because the loop
  // below creates only the namespace folder. The folder is made even when the list is empty.
  const std::string dir =
      request.backupDir + "/" + FittedFileName(resource.name, "");
  if (Error error = RealDirectory(dir)) {
    term::Errorln(seams, {error->Text()});
    return outcome;
  }
  outcome.listed = true;
  // The question is asked only above the limit, not at it. The answer holds for the whole type, so
  // a refusal counts all of its objects as declined.
  if (items.size() > kAskAboveObjects &&
      !term::Ask(seams, TooManyQuestion(items.size()), true)) {
    outcome.declined = items.size();
    return outcome;
  }
  // One object that cannot be written does not end the resource: the
  // others are still written and the summary names what is missing.
  auto not_written = [&](const std::string& what, const std::string& why) {
    // Printed right away and also kept, so the user sees it next to the type concerned and again
    // in the closing list.
    term::Errorln(seams, {what + ": " + why});
    outcome.not_written.push_back(what + ": " + why);
  };
  for (size_t index = 0; index < items.size(); ++index) {
    json& item = items[index];
    // Counts from 1 and stands in until the object's own path is known: index 2 of pods is
    // reported as "pods item 3".
    const std::string which =
        resource.name + " item " + std::to_string(index + 1);
    if (!item.is_object()) {
      not_written(which, "not an object");
      continue;
    }
    // Kubernetes usually leaves these two fields out of the items of a list. Filling them in from
    // the discovery data lets each file be read on its own.
    item["apiVersion"] = gv;
    item["kind"] = resource.kind;
    // The path is taken before SanitizeObject edits the item, so it rests on the metadata as the
    // server sent it.
    const std::string relative = ObjectPath(resource.name, item);
    if (relative.empty()) {
      not_written(which, "no name");
      continue;
    }
    if (request.sanitize) SanitizeObject(item, resource.kind);
    // Objects with a namespace live in a folder per namespace, so two of
    // the same name in different namespaces keep a file each.
    const size_t slash = relative.rfind('/');
    const size_t first = relative.find('/');
    // Two different slashes mean a namespace folder in between: in "pods/default/web" they are at
    // 4 and 12, so "pods/default" is created. In "pods/web" both searches find 4 and the type's
    // folder is enough.
    if (slash != first) {
      if (Error error = RealDirectory(request.backupDir + "/" +
                                      relative.substr(0, slash))) {
        not_written(relative, error->Text());
        continue;
      }
    }
    if (Error error = WriteObjectFile(request.backupDir + "/" + relative,
                                      util::JsonToYaml(item))) {
      not_written(relative, error->Text());
      continue;
    }
    // Reached only after the file was written and closed without error.
    ++outcome.written;
  }
  return outcome;
}

std::string Plural(size_t count, const std::string& one,
                   const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The end of a backup: what was written where, what could not be listed
// or was left out, and what is missing.
void PrintSummary(
    Seams& seams, const std::string& folder,
    const std::vector<std::pair<std::string, ResourceOutcome>>& outcomes) {
  size_t objects = 0;
  size_t types = 0;
  std::vector<std::string> unlisted;
  std::vector<std::string> declined;
  std::vector<std::string> missing;
  for (const auto& [name, outcome] : outcomes) {
    objects += outcome.written;
    // Types with nothing written are not counted: three pods written and no secrets gives "3
    // objects of 1 resource type".
    if (outcome.written > 0) ++types;
    if (!outcome.listed) unlisted.push_back(name);
    if (outcome.declined > 0) {
      declined.push_back(name + " (" + std::to_string(outcome.declined) + ")");
    }
    missing.insert(missing.end(), outcome.not_written.begin(),
                   outcome.not_written.end());
  }
  term::Println(seams, {"Backup in " + folder + ": " +
                        Plural(objects, "object", "objects") + " of " +
                        Plural(types, "resource type", "resource types")});
  for (const auto& [name, outcome] : outcomes) {
    if (outcome.written > 0) {
      term::Println(seams,
                    {"  " + name + ": " + std::to_string(outcome.written)});
    }
  }
  if (!unlisted.empty()) {
    std::string line =
        Plural(unlisted.size(), "resource type", "resource types") +
        " could not be listed";
    if (diag::Verbosity() >= 1) {
      line += ": " + util::Join(unlisted, ", ");
    } else {
      line += " (-v 1 names them)";
    }
    term::Println(seams, {line});
  }
  if (!declined.empty()) {
    term::Println(seams,
                  {"Left out at your answer: " + util::Join(declined, ", ")});
  }
  // Only objects that failed to be written make the run end in Fatalln. Types that could not be
  // listed or were declined have been reported above and do not count as failures here.
  if (missing.empty()) return;
  term::Errorln(seams, {Plural(missing.size(), "object was", "objects were") +
                        " not written:"});
  for (const std::string& line : missing) term::Errorln(seams, {"  " + line});
  // Has to stay last, since every missing object should be printed before the run ends.
  term::Fatalln(seams, {"The backup in " + folder +
                        " is incomplete; mend the causes above and run "
                        "`quorin cluster backup` again"});
}

}  // namespace

// Turns a kubeconfig entry into a KubeAccess. Its three certificate and key fields hold base64 by
// definition, so plain PEM in them is not accepted, unlike in AccessFromPlatform.
Result<KubeAccess> AccessFromKubeConfig(const RestConfig& config) {
  KubeAccess access;
  access.server = config.server;
  access.insecure_skip_tls_verify = config.insecure_skip_tls_verify;
  access.token = config.token;
  access.username = config.username;
  access.password = config.password;
  // Each tuple pairs a target field with its name for messages and its source. The first field
  // that fails to decode ends the conversion, so no half-filled access is returned.
  for (auto [target, what, data] :
       {std::tuple{&access.ca_pem, "certificate-authority-data",
                   &config.certificate_authority_data},
        std::tuple{&access.client_cert_pem, "client-certificate-data",
                   &config.client_certificate_data},
        std::tuple{&access.client_key_pem, "client-key-data",
                   &config.client_key_data}}) {
    Result<std::string> pem = DecodeData(what, *data);
    if (!pem.ok()) return pem.error();
    *target = pem.value();
  }
  return access;
}

Result<KubeAccess> AccessFromPlatform(const ClientConfig& config) {
  KubeAccess access;
  access.server = config.api_server_url;
  access.token = config.user_token;
  // User name and password are taken over only as a pair; if one is missing, both stay unset.
  if (!config.cluster_user_name.empty() && !config.password.empty()) {
    access.username = config.cluster_user_name;
    access.password = config.password;
  }
  for (auto [target, what, data] :
       {std::tuple{&access.ca_pem, "ca_cert", &config.ca_cert},
        std::tuple{&access.client_cert_pem, "user_cert", &config.user_cert},
        std::tuple{&access.client_key_pem, "user_key", &config.user_key}}) {
    // Each field may hold PEM directly or base64, and empty ones stay empty.
    Result<std::string> pem = PemOrBase64(what, *data);
    if (!pem.ok()) return pem.error();
    *target = pem.value();
  }
  return access;
}

// Creates a directory together with its missing parents, then checks that the result is one.
Error ensureDirectory(const std::string& path) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips a leading slash, and each round makes the next longer prefix:
    // "/var/backup/x" gives "/var", "/var/backup" and then the whole path, when find returns npos.
    // An empty path creates nothing and fails the check below.
    at = path.find('/', at + 1);
    partial = path.substr(0, at);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return MakeError("mkdir " + partial + ": " + std::strerror(errno));
    }
  }
  struct stat info {};
  // stat follows links, so the backup folder itself may be a link to a directory, which
  // RealDirectory would refuse for the folders below it.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return MakeError(path + " is not a directory");
  }
  return nullptr;
}

void getAndWriteAllObjectsFromCluster(Seams& seams, const backupReq& request,
                                      const KubeAccess& access) {
  KubeClient client(seams, access);
  Result<std::vector<PreferredGroup>> groups = Discover(client);
  // The loop below reads groups.value(), so this relies on Fatalln not returning.
  if (!groups.ok()) term::Fatalln(seams, {groups.error()->Text()});
  std::vector<std::pair<std::string, ResourceOutcome>> outcomes;
  for (const PreferredGroup& group : groups.value()) {
    for (const ApiResource& resource : group.resources) {
      term::Infoln(seams, {kTakingBackupFor, DescribeResource(resource),
                           "groupversion =", group.group_version});
      // Kept in discovery order, which is also the order of the summary. A type that failed still
      // gets its entry.
      outcomes.emplace_back(resource.name,
                            BackupResource(seams, client, request,
                                           group.group_version, resource));
    }
  }
  PrintSummary(seams, request.backupDir, outcomes);
}

void Backup(Seams& seams, const backupReq& request) {
  // Starts as an error and is replaced on both branches below.
  Result<KubeAccess> access = MakeError("no local context");
  Result<RestConfig> local = searchLocalKubeConfig(seams, request.clusterName);
  // A local entry is used only if it names a server. Otherwise the platform is asked, and the
  // reason the local lookup failed is not shown.
  if (local.ok() && !local->server.empty()) {
    access = AccessFromKubeConfig(local.value());
  } else {
    auto client = platform::ClientOrDie(seams);
    ::velmora::kubernetes::v1beta1::ClusterClientConfigRequest ask;
    ask.set_name(request.clusterName);
    ::velmora::kubernetes::v1beta1::ClusterClientConfigResponse response;
    auto context = client->Context();
    term::ExitOnError(seams,
                      platform::RpcError(
                          client->Kubernetes().V1beta1().Cluster().ClientConfig(
                              context.get(), ask, &response)));
    // The call can succeed while the platform refuses the request, so the status inside the
    // response is checked as well. The code is text, and anything but "0" ends the run with the
    // platform's message.
    if (response.status().code() != "0") {
      term::Fatalln(seams, {response.status().message()});
    }
    ClientConfig config;
    config.ca_cert = response.ca_cert();
    config.api_server_url = response.api_server_url();
    config.cluster_user_name = response.cluster_user_name();
    config.user_cert = response.user_cert();
    config.user_key = response.user_key();
    config.user_token = response.user_token();
    config.password = response.password();
    access = AccessFromPlatform(config);
  }
  // Catches certificate or key fields that could not be decoded, and must come before
  // access.value(). The folder is created after it, so a run without usable access leaves no empty
  // folder behind.
  term::ExitOnError(seams, access.error());
  if (Error error = ensureDirectory(request.backupDir)) {
    term::Fatalln(seams, {error->Text()});
  }
  getAndWriteAllObjectsFromCluster(seams, request, access.value());
}

}  // namespace quorin::cluster

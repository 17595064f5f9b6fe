/*
 * Finds, reads, merges and rewrites the user's kubeconfig files. A lookup goes from
 * KubeConfigPaths through LoadKubeFiles and MergedKubeConfig to RestConfigFor and takes no locks.
 * A change loads through LoadKubeFilesForUpdate, edits the documents in memory with
 * MergeClientConfig or SetCurrentContext, and passes the touched indices to WriteKubeFiles while
 * the locks are still held. Both loaders check each document's shape, and later steps lean on
 * that. Vector order is precedence order throughout.
 */
#include "quorin/cluster/kubeconfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "quorin/login/store.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"
#include "quorin/util/yaml.h"

namespace quorin::cluster {
namespace {

using nlohmann::json;

constexpr const char* kListKeys[] = {"clusters", "contexts", "users"};

const char* InnerKey(const std::string& list_key) {
  if (list_key == "clusters") return "cluster";
  if (list_key == "contexts") return "context";
  return "user";
}

// The text of a string member, or of a scalar kept as the file wrote it.
std::string Str(const json& object, const char* key) {
  // Absent, null and non-text values all come back as "", so callers cannot tell a missing name
  // from an empty one.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (util::IsYamlText(*it)) return util::YamlText(*it);
  return it->is_string() ? it->get<std::string>() : "";
}

// What kubectl reads as text: strings and scalars kept as written.
bool IsText(const json& value) {
  return value.is_string() || util::IsYamlText(value);
}

// The entry named `name` in `doc`'s list, or null.
json* FindEntry(json& doc, const char* list_key, const std::string& name) {
  // The first match wins if a list repeats a name. The pointer refers into doc and may dangle once
  // the list grows.
  auto list = doc.find(list_key);
  if (list == doc.end() || !list->is_array()) return nullptr;
  for (json& entry : *list) {
    if (Str(entry, "name") == name) return &entry;
  }
  return nullptr;
}

const json* FindEntry(const json& doc, const char* list_key,
                      const std::string& name) {
  return FindEntry(const_cast<json&>(doc), list_key, name);
}

// kubectl's default file: the only one, else the first that exists, else
// the last.
std::size_t DefaultIndex(const std::vector<KubeFile>& files) {
  // files must not be empty, or size() - 1 wraps around. [missing, existing, existing] gives 1;
  // [missing, missing] also gives 1, the last.
  if (files.size() > 1) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].exists) return i;
    }
  }
  return files.size() - 1;
}

// Replaces the inner map of the first entry named `name` in any file, or
// appends a new entry to the default file. Returns the file changed.
std::size_t Upsert(std::vector<KubeFile>& files, const char* list_key,
                   const std::string& name, json inner) {
  const char* inner_key = InnerKey(list_key);
  // All files are searched before anything is added, so an entry defined in a later file is
  // updated there and not duplicated in the default one. The return right after the move keeps
  // inner from being used again.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (json* entry = FindEntry(files[i].doc, list_key, name)) {
      (*entry)[inner_key] = std::move(inner);
      return i;
    }
  }
  const std::size_t d = DefaultIndex(files);
  json& doc = files[d].doc;
  if (!doc.contains(list_key) || !doc[list_key].is_array()) {
    doc[list_key] = json::array();
  }
  doc[list_key].push_back({{"name", name}, {inner_key, std::move(inner)}});
  return d;
}

Error FileError(const std::string& what, const std::string& path,
                const std::string& text) {
  return MakeError("error " + what + " config file \"" + path + "\": " + text);
}

// Fills `file` (which exists) from its text.
Error ParseInto(KubeFile& file, const std::string& text) {
  util::YamlReadOptions options;
  options.keep_scalar_text = true;  // the file is the user's
  Result<json> doc = util::YamlToJson(text, options);
  if (!doc.ok()) return FileError("loading", file.path, ErrorText(doc.error()));
  if (Error shape = CheckKubeConfigShape(doc.value())) {
    return FileError("loading", file.path, shape->Text());
  }
  file.exists = true;
  file.doc = std::move(doc).value();
  return nullptr;
}

}  // namespace

std::vector<std::string> KubeConfigPaths(const std::string& kubeconfig_env,
                                         const std::string& home) {
  std::vector<std::string> paths;
  // Order is kept because it decides precedence: "a::b:a" gives a, b. Paths are compared as text;
  // two names for one file are caught only in LoadKubeFilesForUpdate.
  for (const std::string& path : util::Split(kubeconfig_env, ':')) {
    if (path.empty()) continue;
    bool seen = false;
    for (const std::string& p : paths) seen = seen || p == path;
    if (!seen) paths.push_back(path);
  }
  // A value like ":" has only empty parts and lands here too, so there is at least one path, as
  // DefaultIndex requires.
  if (paths.empty()) paths.push_back(home + "/.kube/config");
  return paths;
}

json NormalisedKubeConfig(const json& doc) {
  json out = doc.is_object() ? doc : json::object();
  auto is_unset = [&](const char* key) {
    return !out.contains(key) || out[key].is_null();
  };
  if (is_unset("kind")) out["kind"] = "Config";
  if (is_unset("apiVersion")) out["apiVersion"] = "v1";
  // Absent and null values were filled just above, so a "" found here came from the file; such a
  // key is dropped, not given a default.
  for (const char* key : {"kind", "apiVersion"}) {
    if (out[key] == "") out.erase(key);
  }
  for (const char* key : kListKeys) {
    if (is_unset(key)) out[key] = json::array();
  }
  if (is_unset("current-context")) out["current-context"] = "";
  if (is_unset("preferences")) out["preferences"] = json::object();
  // preferences is a mapping by now: null was replaced above and loading refuses other types. An
  // explicit colors: false survives.
  if (!out["preferences"].contains("colors")) {
    out["preferences"]["colors"] = true;
  }
  if (out.contains("extensions") &&
      (out["extensions"].is_null() || out["extensions"].empty())) {
    out.erase("extensions");
  }
  return out;
}

Error CheckKubeConfigShape(const json& doc) {
  if (!doc.is_object()) return MakeError("not a mapping");
  for (const char* key : {"kind", "apiVersion", "current-context"}) {
    // On a const object operator[] requires the key to exist, so contains is asked first. Null
    // passes like an absent key, since "clusters:" with no value reads as null in YAML.
    if (doc.contains(key) && !doc[key].is_null() && !IsText(doc[key])) {
      return MakeError(std::string("\"") + key + "\" is not a string");
    }
  }
  if (doc.contains("preferences") && !doc["preferences"].is_null() &&
      !doc["preferences"].is_object()) {
    return MakeError("\"preferences\" is not a mapping");
  }
  for (const char* key : kListKeys) {
    if (!doc.contains(key) || doc[key].is_null()) continue;
    if (!doc[key].is_array()) {
      return MakeError(std::string("\"") + key + "\" is not a list");
    }
    for (const json& entry : doc[key]) {
      // A named null lets the references below bind without copying an entry. An entry lacking its
      // name or inner mapping passes; one that is a bare string does not.
      const json empty = nullptr;
      const json& name =
          entry.is_object() && entry.contains("name") ? entry["name"] : empty;
      const json& inner = entry.is_object() && entry.contains(InnerKey(key))
                              ? entry[InnerKey(key)]
                              : empty;
      if (!entry.is_object() || !(name.is_null() || IsText(name)) ||
          !(inner.is_null() || inner.is_object())) {
        return MakeError(std::string("an entry of \"") + key +
                         "\" is not a named mapping");
      }
    }
  }
  return nullptr;
}

std::set<std::size_t> MergeClientConfig(std::vector<KubeFile>& files,
                                        const ClientConfig& config) {
  // The entries may live in different files. If files 0 and 1 exist, file 1 defines the cluster
  // and the rest is new, the cluster goes to 1 and the others to 0, giving {0, 1}.
  std::set<std::size_t> changed;
  changed.insert(Upsert(files, "clusters", config.cluster_domain,
                        {{"certificate-authority-data", config.ca_cert},
                         {"server", config.api_server_url}}));
  // One kind of credential is stored: the token if there is one, else the password, else the
  // client certificate. Upsert replaces the whole user mapping, so an earlier password does not
  // linger beside a new token.
  json user;
  if (!config.user_token.empty()) {
    user = {{"token", config.user_token}};
  } else if (!config.password.empty()) {
    user = {{"username", config.cluster_user_name},
            {"password", config.password}};
  } else {
    user = {{"client-certificate-data", config.user_cert},
            {"client-key-data", config.user_key}};
  }
  changed.insert(
      Upsert(files, "users", config.cluster_user_name, std::move(user)));
  changed.insert(Upsert(files, "contexts", config.context_name,
                        {{"cluster", config.cluster_domain},
                         {"user", config.cluster_user_name}}));
  for (std::size_t i : SetCurrentContext(files, config.context_name)) {
    changed.insert(i);
  }
  return changed;
}

std::set<std::size_t> SetCurrentContext(std::vector<KubeFile>& files,
                                        const std::string& context) {
  const std::size_t d = DefaultIndex(files);
  // The loop stops at the default file at the latest. That is enough because MergedKubeConfig
  // takes the first non-empty value: if both files exist, file 0 has none and file 1 has "old",
  // file 0 gets the new context and hides "old".
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == d || !Str(files[i].doc, "current-context").empty()) {
      files[i].doc["current-context"] = context;
      return {i};
    }
  }
  return {};
}

json MergedKubeConfig(const std::vector<KubeFile>& files) {
  // Starting from a normalised empty document provides the three lists and an empty
  // current-context, which the code below uses unchecked.
  json merged = NormalisedKubeConfig(json::object());
  for (const KubeFile& file : files) {
    for (const char* key : kListKeys) {
      auto list = file.doc.find(key);
      if (list == file.doc.end() || !list->is_array()) continue;
      for (const json& entry : *list) {
        const std::string name = Str(entry, "name");
        // If files 0 and 1 both define user "u", the entry of file 0 is kept whole and no field is
        // taken from file 1. A repeat within one file is skipped likewise.
        if (FindEntry(merged, key, name) == nullptr) {
          merged[key].push_back(entry);
        }
      }
    }
    if (merged["current-context"] == "") {
      merged["current-context"] = Str(file.doc, "current-context");
    }
  }
  return merged;
}

Result<RestConfig> RestConfigFor(const json& merged,
                                 const std::string& context) {
  const json* entry = FindEntry(merged, "contexts", context);
  if (entry == nullptr) {
    return MakeError("context was not found for specified context: " + context);
  }
  // value() uses the default only for a missing key; a null inner mapping stays null, which Str
  // reads as empty text.
  const json inner = entry->value("context", json::object());
  const std::string cluster_name = Str(inner, "cluster");
  const std::string user_name = Str(inner, "user");
  const json* cluster = FindEntry(merged, "clusters", cluster_name);
  if (cluster == nullptr) {
    return MakeError("cluster \"" + cluster_name + "\" of context \"" +
                     context + "\" was not found");
  }
  const json* user = FindEntry(merged, "users", user_name);
  if (user == nullptr) {
    return MakeError("user \"" + user_name + "\" of context \"" + context +
                     "\" was not found");
  }
  const json c = cluster->value("cluster", json::object());
  const json u = user->value("user", json::object());
  RestConfig rest;
  rest.context = context;
  rest.server = Str(c, "server");
  if (rest.server.empty()) {
    return MakeError("no server found for cluster \"" + cluster_name + "\"");
  }
  rest.certificate_authority_data = Str(c, "certificate-authority-data");
  rest.insecure_skip_tls_verify =
      c.is_object() && c.contains("insecure-skip-tls-verify") &&
      util::IsYamlTrue(c["insecure-skip-tls-verify"]);
  rest.client_certificate_data = Str(u, "client-certificate-data");
  rest.client_key_data = Str(u, "client-key-data");
  rest.token = Str(u, "token");
  rest.username = Str(u, "username");
  rest.password = Str(u, "password");
  // True when exactly one of the two is empty. Neither is needed for a user with a token or
  // password.
  if (rest.client_certificate_data.empty() != rest.client_key_data.empty()) {
    return MakeError("user \"" + user_name +
                     "\" needs both a client certificate and a client key");
  }
  return rest;
}

std::string ContextNameFor(const login::Auth& auth,
                           const std::string& cluster_name) {
  const std::string& base = auth.Network.ClusterUrls.BaseAddr;
  // Cuts off a port: "host:443" gives "host". Without a ':' find returns npos and the whole text
  // is kept.
  const std::string host = base.substr(0, base.find(':'));
  const std::string n = util::ToLower(cluster_name);
  const std::string& env = auth.Env.String();
  if (env == "qa" || env == "dev" || env == "prod") {
    return auth.UserName + "@" + n + "-" + auth.TeamId + "." + host;
  }
  return auth.UserName + "@" + n + "." + host;
}

Result<std::vector<KubeFile>> LoadKubeFiles(
    const std::vector<std::string>& paths) {
  std::vector<KubeFile> files;
  for (const std::string& path : paths) {
    KubeFile file;
    file.path = path;
    struct stat info;
    // stat follows links, so a link to nowhere counts as missing. Any other failure, such as a
    // denied directory, is reported rather than taken for an empty file.
    if (::stat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        return FileError("loading", path, std::strerror(errno));
      }
      files.push_back(std::move(file));
      continue;
    }
    Result<std::string> text = util::ReadFile(path);
    if (!text.ok()) {
      return FileError("loading", path, ErrorText(text.error()));
    }
    if (Error err = ParseInto(file, text.value())) return err;
    files.push_back(std::move(file));
  }
  return files;
}

Result<KubeFilesForUpdate> LoadKubeFilesForUpdate(
    const std::vector<std::string>& paths, std::chrono::milliseconds wait) {
  // path is the name as listed, used in messages and again for writing; target is where its links
  // lead and decides identity and locking order.
  struct Named {
    std::string path;
    std::string target;
  };
  std::vector<Named> named;
  for (const std::string& path : paths) {
    Result<std::string> target = util::FollowLinks(path);
    if (!target.ok()) return FileError("loading", path, target.error()->Text());
    bool seen = false;
    for (const Named& n : named) seen = seen || n.target == target.value();
    if (!seen) named.push_back({path, std::move(target).value()});
  }
  // Locked in the order of their targets: no two runs wait on each other.
  std::vector<std::size_t> order(named.size());
  // Only the locking order is sorted; files keeps the listed order, which is the precedence.
  // Targets "/b", "/a" give order {1, 0}: "/a" is locked first, yet files[0] is still "/b".
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return named[a].target < named[b].target;
  });
  KubeFilesForUpdate loaded;
  loaded.files.resize(named.size());
  for (std::size_t i : order) {
    KubeFile& file = loaded.files[i];
    file.path = named[i].path;
    // kubectl's own folder is readable by others, as kubectl makes it.
    if (Error err = util::MakeDirs(util::DirName(named[i].target), 0755)) {
      return FileError("loading", file.path, err->Text());
    }
    Result<util::FileForUpdate> opened =
        util::OpenForUpdate(named[i].target, wait);
    if (!opened.ok()) {
      return FileError("loading", file.path, opened.error()->Text());
    }
    // The lock is kept even if the file does not exist, so another run taking the same lock cannot
    // create it before the write. An early return destroys loaded and releases the locks taken so
    // far.
    loaded.locks.push_back(std::move(opened->lock));
    if (!opened->exists) continue;
    if (Error err = ParseInto(file, opened->text)) return err;
  }
  return loaded;
}

Error WriteKubeFiles(const std::vector<KubeFile>& files,
                     const std::set<std::size_t>& changed) {
  // Files are replaced one by one, not as a group: an error at the second index returns with the
  // first already written.
  for (std::size_t i : changed) {
    const KubeFile& file = files[i];
    const std::string text = util::JsonToYaml(NormalisedKubeConfig(file.doc));
    Result<std::string> target = util::FollowLinks(file.path);
    if (!target.ok())
      return FileError("writing", file.path, target.error()->Text());
    if (Error err = util::MakeDirs(util::DirName(target.value()), 0755)) {
      return FileError("writing", file.path, err->Text());
    }
    // The file can hold tokens, passwords and client keys, hence the mode 0600.
    if (Error err = util::WriteFileAtomic(target.value(), text, 0600)) {
      return FileError("writing", file.path, err->Text());
    }
  }
  return nullptr;
}

std::vector<std::string> KubeConfigPaths(const Seams& seams) {
  return KubeConfigPaths(seams.environ->GetOr("KUBECONFIG"), seams.home);
}

// A lock file a killed run of ours left kept kubectl off the file until now;
// the user may have seen kubectl refuse and wondered about it.
void SayTakenOver(Seams& seams, const KubeFilesForUpdate& loaded) {
  for (const util::FileLock& lock : loaded.locks) {
    if (!lock.took_over()) continue;
    term::Warningln(seams, {"Removing " + lock.lock_path() +
                            ", left by an interrupted quorin run"});
  }
}

Error writeConfig(Seams& seams, const std::string& /*name*/,
                  const ClientConfig& config) {
  Result<KubeFilesForUpdate> loaded = LoadKubeFilesForUpdate(
      KubeConfigPaths(seams), settings::FileLockWait(*seams.environ));
  if (!loaded.ok()) return loaded.error();
  SayTakenOver(seams, loaded.value());
  std::vector<KubeFile>& files = loaded->files;
  // The merge edits the same vector that WriteKubeFiles holds by reference, so its result is in
  // place before the first write. loaded holds the locks and must live until the write returns.
  return WriteKubeFiles(files, MergeClientConfig(files, config));
}

std::string getContextFromClusterName(Seams& seams,
                                      const std::string& cluster_name) {
  return ContextNameFor(login::GetAuthOrDie(seams), cluster_name);
}

Result<RestConfig> searchLocalKubeConfig(Seams& seams,
                                         const std::string& cluster_name) {
  const std::string context = getContextFromClusterName(seams, cluster_name);
  Result<std::vector<KubeFile>> files = LoadKubeFiles(KubeConfigPaths(seams));
  if (!files.ok()) return files.error();
  // Merging first lets the context, its cluster and its user come from different files.
  return RestConfigFor(MergedKubeConfig(files.value()), context);
}

Error UseLocalContext(Seams& seams, const std::string& context) {
  // Loads again under locks, because searchLocalKubeConfig read without them and its view may be
  // out of date. Whether the context exists is not checked here; that is left to the caller.
  Result<KubeFilesForUpdate> loaded = LoadKubeFilesForUpdate(
      KubeConfigPaths(seams), settings::FileLockWait(*seams.environ));
  if (!loaded.ok()) return loaded.error();
  SayTakenOver(seams, loaded.value());
  std::vector<KubeFile>& files = loaded->files;
  return WriteKubeFiles(files, SetCurrentContext(files, context));
}

}  // namespace quorin::cluster

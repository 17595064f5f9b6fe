/*
 * Turns the login store into JSON text and back, and derives the team address that tells one login
 * from another. Encoder and decoder use the same keys, and what the encoder leaves out the decoder
 * reads as the default. Decoding helpers report a wrong type by throwing the JSON library's
 * exceptions, which DecodeQuorinrc catches and returns as an error. Current, Put and RemoveCurrent
 * find a login by comparing its TeamAddr, computed afresh, with Context or with the new login's
 * address. Everything here works on memory and text, not on files.
 */
#include "quorin/login/auth.h"

#include <nlohmann/json.hpp>

namespace quorin::login {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

ordered_json EncodeURLBase(const URLBase& base) {
  ordered_json j = ordered_json::object();
  PutIfNotEmpty(j, "scheme", base.Scheme);
  PutIfNotEmpty(j, "base_addr", base.BaseAddr);
  return j;
}

ordered_json EncodeAuth(const Auth& auth) {
  // An ordered object keeps insertion order, so the order of the calls below is the key order in
  // the text; a plain json object would sort the keys.
  ordered_json j = ordered_json::object();
  PutIfNotEmpty(j, "apiserver", auth.ApiServer);
  PutIfNotEmpty(j, "env", auth.Env.String());
  PutIfNotEmpty(j, "team_id", auth.TeamId);
  PutIfNotEmpty(j, "username", auth.UserName);
  PutIfNotEmpty(j, "email", auth.Email);
  PutIfNotEmpty(j, "token", auth.Token);
  PutIfNotEmpty(j, "phid", auth.Phid);
  ordered_json settings = ordered_json::object();
  // False is left out like an empty string; DecodeAuth then keeps the field's default, which is
  // false.
  if (auth.Settings.CollectAnalytics) settings["collect_analytics"] = true;
  PutIfNotEmpty(settings, "time_zone", auth.Settings.TimeZone);
  PutIfNotEmpty(settings, "time_format", auth.Settings.TimeFormat);
  PutIfNotEmpty(settings, "date_format", auth.Settings.DateFormat);
  j["settings"] = settings;
  ordered_json network = ordered_json::object();
  network["cluster_urls"] = EncodeURLBase(auth.Network.ClusterUrls);
  network["public_urls"] = EncodeURLBase(auth.Network.PublicUrls);
  network["team_urls"] = EncodeURLBase(auth.Network.TeamUrls);
  j["network"] = network;
  return j;
}

// Absent or null members read as empty; a member of another type is an error.
std::string StringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  // Throws for a number, list or other non-string value, which ends the decoding of the whole
  // store.
  return it->get<std::string>();
}

// The result refers either into `j` or to the static empty object, so `j` must outlive it.
// Returning an empty object for an absent member lets callers look up keys without a check of
// their own.
const json& ObjectMember(const json& j, const char* key) {
  static const json kEmpty = json::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return kEmpty;
  if (!it->is_object())
    throw json::type_error::create(302, "not an object", &*it);
  return *it;
}

URLBase DecodeURLBase(const json& j) {
  return {StringMember(j, "scheme"), StringMember(j, "base_addr")};
}

Auth DecodeAuth(const json& j, bool in_cluster) {
  if (!j.is_object())
    throw json::type_error::create(302, "login is not an object", &j);
  Auth auth;
  auth.ApiServer = StringMember(j, "apiserver");
  auto env = j.find("env");
  // Stricter than the string members: a null here is an error. A missing key skips FromString, so
  // the environment stays empty and does not take the host's default.
  if (env != j.end()) {
    // The stored environment must be a JSON string; an unknown one falls to
    // the host's default.
    if (!env->is_string())
      throw json::type_error::create(302, "env is not a string", &*env);
    auth.Env = FromString(env->get<std::string>(), in_cluster);
  }
  auth.TeamId = StringMember(j, "team_id");
  auth.UserName = StringMember(j, "username");
  auth.Email = StringMember(j, "email");
  auth.Token = StringMember(j, "token");
  auth.Phid = StringMember(j, "phid");
  const json& settings = ObjectMember(j, "settings");
  auto analytics = settings.find("collect_analytics");
  if (analytics != settings.end() && !analytics->is_null()) {
    auth.Settings.CollectAnalytics = analytics->get<bool>();
  }
  auth.Settings.TimeZone = StringMember(settings, "time_zone");
  auth.Settings.TimeFormat = StringMember(settings, "time_format");
  auth.Settings.DateFormat = StringMember(settings, "date_format");
  const json& network = ObjectMember(j, "network");
  auth.Network.ClusterUrls =
      DecodeURLBase(ObjectMember(network, "cluster_urls"));
  auth.Network.PublicUrls = DecodeURLBase(ObjectMember(network, "public_urls"));
  auth.Network.TeamUrls = DecodeURLBase(ObjectMember(network, "team_urls"));
  return auth;
}

}  // namespace

// This address is a login's identity in the store. For "onebox" and "boxdev" the team id plays no
// part, so logins for different teams on one base share an address. Otherwise "acme" on
// "qa.example" gives "acme.qa.example".
std::string TeamAddr(const Auth& auth) {
  const std::string& env = auth.Env.String();
  if (env == "onebox" || env == "boxdev") return auth.Network.TeamUrls.BaseAddr;
  return auth.TeamId + "." + auth.Network.TeamUrls.BaseAddr;
}

std::string TeamEndpoint(const Auth& auth) {
  return auth.Network.TeamUrls.Scheme + "://" + TeamAddr(auth);
}

std::string TeamURL(const Auth& auth, const std::vector<std::string>& parts) {
  if (parts.empty()) return TeamEndpoint(auth);
  std::string url = TeamEndpoint(auth);
  // Parts go in as given and only slashes at the very end are removed: "a/" and "b//" first give
  // "/a//b//", then "/a//b".
  for (size_t i = 0; i < parts.size(); ++i) {
    url += '/';
    url += parts[i];
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The pointer refers to an element of Auths, so a later Put or RemoveCurrent can invalidate it.
// Null means that Context is empty or matches no login.
const Auth* Quorinrc::Current() const {
  if (Context.empty()) return nullptr;
  for (const Auth& auth : Auths) {
    if (TeamAddr(auth) == Context) return &auth;
  }
  return nullptr;
}

void Quorinrc::Put(const Auth& auth) {
  const std::string addr = TeamAddr(auth);
  for (auto it = Auths.begin(); it != Auths.end(); ++it) {
    if (TeamAddr(*it) == addr) {
      Auths.erase(it);
      // The erase invalidates the iterator, so the loop must end here. One removal is enough as
      // long as logins are added through Put, which keeps addresses unique.
      break;
    }
  }
  Context = addr;
  Auths.push_back(auth);
}

// When Context matches no login, both the list and Context stay as they are.
void Quorinrc::RemoveCurrent() {
  if (Context.empty()) return;
  for (auto it = Auths.begin(); it != Auths.end(); ++it) {
    if (TeamAddr(*it) == Context) {
      Auths.erase(it);
      Context.clear();
      return;
    }
  }
}

std::string EncodeQuorinrc(const Quorinrc& rc) {
  ordered_json j = ordered_json::object();
  // Written even when empty, unlike the string members of a login.
  j["context"] = rc.Context;
  ordered_json auths = ordered_json::array();
  for (const Auth& auth : rc.Auths) auths.push_back(EncodeAuth(auth));
  j["auths"] = auths;
  return j.dump(2);
}

Result<Quorinrc> DecodeQuorinrc(const std::string& text, bool in_cluster) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) return MakeError("login store is not a JSON object");
    Quorinrc rc;
    rc.Context = StringMember(j, "context");
    auto auths = j.find("auths");
    if (auths != j.end() && !auths->is_null()) {
      if (!auths->is_array())
        return MakeError("login store: auths is not a list");
      // One malformed login throws out of the loop, so the caller gets an error and not a partly
      // filled store.
      for (const json& a : *auths)
        rc.Auths.push_back(DecodeAuth(a, in_cluster));
    }
    return rc;
  } catch (const json::exception& e) {
    return MakeError(std::string("login store: ") + e.what());
  }
}

}  // namespace quorin::login

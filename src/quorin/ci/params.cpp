/*
 * Converts the parameters of a CI installation to and from JSON and YAML, and derives file paths
 * and service addresses from them. Encoding runs ToJson and then JsonToYaml, decoding runs
 * YamlToJson and then FromJson. Both directions spell the same keys by hand, so a key changed on
 * one side must be changed on the other. The writers leave out empty values and the readers turn a
 * missing key back into the same empty value, which keeps the round trip intact. The path and
 * address functions store nothing and combine the record, the settings and the host's environment
 * anew when called.
 */
#include "quorin/ci/params.h"

#include "quorin/ci/ci_settings.h"
#include "quorin/util/strings.h"
#include "quorin/util/yaml.h"

namespace quorin::ci {
namespace {

using nlohmann::json;

// An empty string is left out instead of written; Str gives "" for a missing key, so the value
// comes back the same.
void PutString(json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Zero counts as unset, and Int gives 0 for a missing key. Where 0 is a real choice, as with the
// certificate source, the caller has to write it itself.
void PutInt(json& j, const char* key, int value) {
  if (value != 0) j[key] = value;
}

// For JSON, empty() is true for an object without members, so a nested record whose fields were
// all left out disappears as a whole.
void PutObject(json& j, const char* key, const json& value) {
  if (!value.empty()) j[key] = value;
}

json UrlJson(const URLBase& u) {
  json j = json::object();
  PutString(j, "scheme", u.scheme);
  PutString(j, "base_addr", u.base_addr);
  return j;
}

// A value of another type is treated like a missing key: SSHUser given as the number 5 reads as
// "". find() on something that is not an object gives end(), so a stray scalar in a list also
// reads as empty.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Accepts JSON integers only: 22 is read, while "22" and 22.5 both give 0.
int Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Returns a reference either into j or to the shared static object, so j must outlive the result.
// The static is what keeps the reference valid when the key is missing, and lets callers go down
// several levels without testing each one.
const json& Obj(const json& j, const char* key) {
  static const json kEmpty = json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

URLBase UrlFrom(const json& j) {
  return {Str(j, "scheme"), Str(j, "base_addr")};
}

}  // namespace

// Takes a plain int because the record keeps the number as it was loaded, and that need not be one
// of the enum's values.
std::string CertSourceName(int source) {
  if (source == 0) return "LetsEncrypt";
  if (source == 1) return "SelfSigned";
  return "CertSource(" + std::to_string(source) + ")";
}

json ToJson(const InitParams& p) {
  json j = json::object();
  j["Env"] = p.Env;
  PutString(j, "JenkinsURL", p.JenkinsURL);
  PutString(j, "JenkinsVersion", p.JenkinsVersion);
  PutString(j, "SaltbaseVersion", p.SaltbaseVersion);
  PutString(j, "Name", p.Name);
  PutString(j, "Role", p.Role);
  json cert = json::object();
  PutInt(cert, "Source", p.Certificate.Source);
  PutString(cert, "CommonName", p.Certificate.CommonName);
  PutString(cert, "Email", p.Certificate.Email);
  // A self-signed certificate with neither name nor e-mail is still written.
  if (p.Certificate.Source != 0 || !cert.empty()) {
    // PutInt left out a source of 0, so it is set again here: source 0 with the name
    // ci.example.com is saved with both CommonName and Source 0. With source 0 and neither name
    // nor e-mail, the whole record is left out.
    cert["Source"] = p.Certificate.Source;
    j["Certificate"] = cert;
  }
  PutString(j, "AgentUsername", p.AgentUsername);
  PutString(j, "AgentPassword", p.AgentPassword);
  PutString(j, "KeyStorePassword", p.KeyStorePassword);
  PutString(j, "Namespace", p.Namespace);
  PutString(j, "JenkinsUserPHID", p.JenkinsUserPHID);
  PutString(j, "JenkinsUsername", p.JenkinsUsername);
  PutString(j, "JenkinsEmail", p.JenkinsEmail);
  PutString(j, "JenkinsToken", p.JenkinsToken);
  // The saved key differs from the field's name. FromJson reads the same spelling; changing one
  // side alone would lose the value on the next load.
  PutString(j, "credential_uuid", p.CredentialUUID);
  PutString(j, "SaltUser", p.SaltUser);
  PutString(j, "SaltUserHomeDir", p.SaltUserHomeDir);
  PutString(j, "SSHUser", p.SSHUser);
  PutInt(j, "SSHPort", p.SSHPort);
  PutInt(j, "JNLPPort", p.JNLPPort);
  PutString(j, "SSHPublicKey", p.SSHPublicKey);
  PutString(j, "SSHPrivateKey", p.SSHPrivateKey);
  PutString(j, "SSHAuthorizedPublicKey", p.SSHAuthorizedPublicKey);
  PutString(j, "JenkinsMasterPublicKey", p.JenkinsMasterPublicKey);
  PutString(j, "GitHostname", p.GitHostname);
  if (!p.DockerRepos.empty()) {
    json repos = json::array();
    for (const DockerRepo& r : p.DockerRepos) {
      json e = json::object();
      PutString(e, "Url", r.Url);
      PutString(e, "Auth", r.Auth);
      PutString(e, "Email", r.Email);
      // An entry is added even if its fields are all empty, so the list keeps its length and
      // order.
      repos.push_back(e);
    }
    j["DockerRepos"] = repos;
  }
  json maven = json::object();
  PutString(maven, "Url", p.MavenRepo.Url);
  PutString(maven, "Username", p.MavenRepo.Username);
  PutString(maven, "Password", p.MavenRepo.Password);
  PutObject(j, "MavenRepo", maven);
  if (!p.Ports.empty()) {
    json ports = json::array();
    for (const PortInfo& port : p.Ports) {
      json e = json::object();
      PutString(e, "protocol", port.Protocol);
      PutString(e, "port_range", port.PortRange);
      ports.push_back(e);
    }
    j["Ports"] = ports;
  }
  json meta = json::object();
  PutString(meta, "env", p.Metadata.env);
  PutString(meta, "team_id", p.Metadata.team_id);
  // Built from the inside out, because assigning into the parent copies the value: net must be
  // complete before it goes into meta, and meta before it goes into j.
  json net = json::object();
  const NetConfig& n = p.Metadata.net_config;
  PutString(net, "team_addr", n.team_addr);
  PutObject(net, "public_urls", UrlJson(n.public_urls));
  PutObject(net, "team_urls", UrlJson(n.team_urls));
  PutObject(net, "cluster_urls", UrlJson(n.cluster_urls));
  PutObject(net, "in_cluster_urls", UrlJson(n.in_cluster_urls));
  PutObject(net, "URL_shortener_urls", UrlJson(n.URL_shortener_urls));
  PutObject(net, "file_urls", UrlJson(n.file_urls));
  PutObject(meta, "net_config", net);
  PutObject(j, "Metadata", meta);
  PutString(j, "TeamUrl", p.TeamUrl);
  return j;
}

// Never reports a problem: a key that is missing or has the wrong type leaves the field empty or
// zero, and unknown keys are ignored. A caller that needs a field must check it afterwards.
InitParams FromJson(const json& j) {
  InitParams p;
  p.Env = Str(j, "Env");
  p.JenkinsURL = Str(j, "JenkinsURL");
  p.JenkinsVersion = Str(j, "JenkinsVersion");
  p.SaltbaseVersion = Str(j, "SaltbaseVersion");
  p.Name = Str(j, "Name");
  p.Role = Str(j, "Role");
  const json& cert = Obj(j, "Certificate");
  // The braces fill the members by position, so the order here has to follow the declaration in
  // the struct. The same holds for the Docker, Maven and port records below.
  p.Certificate = {Int(cert, "Source"), Str(cert, "CommonName"),
                   Str(cert, "Email")};
  p.AgentUsername = Str(j, "AgentUsername");
  p.AgentPassword = Str(j, "AgentPassword");
  p.KeyStorePassword = Str(j, "KeyStorePassword");
  p.Namespace = Str(j, "Namespace");
  p.JenkinsUserPHID = Str(j, "JenkinsUserPHID");
  p.JenkinsUsername = Str(j, "JenkinsUsername");
  p.JenkinsEmail = Str(j, "JenkinsEmail");
  p.JenkinsToken = Str(j, "JenkinsToken");
  p.CredentialUUID = Str(j, "credential_uuid");
  p.SaltUser = Str(j, "SaltUser");
  p.SaltUserHomeDir = Str(j, "SaltUserHomeDir");
  p.SSHUser = Str(j, "SSHUser");
  p.SSHPort = Int(j, "SSHPort");
  p.JNLPPort = Int(j, "JNLPPort");
  p.SSHPublicKey = Str(j, "SSHPublicKey");
  p.SSHPrivateKey = Str(j, "SSHPrivateKey");
  p.SSHAuthorizedPublicKey = Str(j, "SSHAuthorizedPublicKey");
  p.JenkinsMasterPublicKey = Str(j, "JenkinsMasterPublicKey");
  p.GitHostname = Str(j, "GitHostname");
  if (auto it = j.find("DockerRepos"); it != j.end() && it->is_array()) {
    for (const json& e : *it) {
      p.DockerRepos.push_back({Str(e, "Url"), Str(e, "Auth"), Str(e, "Email")});
    }
  }
  const json& maven = Obj(j, "MavenRepo");
  p.MavenRepo = {Str(maven, "Url"), Str(maven, "Username"),
                 Str(maven, "Password")};
  if (auto it = j.find("Ports"); it != j.end() && it->is_array()) {
    for (const json& e : *it) {
      p.Ports.push_back({Str(e, "protocol"), Str(e, "port_range")});
    }
  }
  const json& meta = Obj(j, "Metadata");
  p.Metadata.env = Str(meta, "env");
  p.Metadata.team_id = Str(meta, "team_id");
  const json& net = Obj(meta, "net_config");
  // A reference into p, so the assignments below fill the result directly.
  NetConfig& n = p.Metadata.net_config;
  n.team_addr = Str(net, "team_addr");
  n.public_urls = UrlFrom(Obj(net, "public_urls"));
  n.team_urls = UrlFrom(Obj(net, "team_urls"));
  n.cluster_urls = UrlFrom(Obj(net, "cluster_urls"));
  n.in_cluster_urls = UrlFrom(Obj(net, "in_cluster_urls"));
  n.URL_shortener_urls = UrlFrom(Obj(net, "URL_shortener_urls"));
  n.file_urls = UrlFrom(Obj(net, "file_urls"));
  p.TeamUrl = Str(j, "TeamUrl");
  return p;
}

std::string EncodeParams(const InitParams& p) {
  return util::JsonToYaml(ToJson(p));
}

// The error covers text that YamlToJson rejects. A document that parses but holds something other
// than a map comes back as a default record.
Result<InitParams> DecodeParams(const std::string& yaml) {
  Result<json> j = util::YamlToJson(yaml);
  if (!j.ok()) return j.error();
  return FromJson(j.value());
}

// The name comes from the settings, not from the installation's record, so the CA file paths do
// not vary with InitParams.
std::string CACN(const Environ& environ) {
  return Setting(environ, CiSetting::kCaCommonName);
}
std::string CACertFile(const Environ& environ) {
  return std::string(kCertDir) + "/" + CACN(environ) + ".crt";
}
std::string CAKeyFile(const Environ& environ) {
  return std::string(kCertDir) + "/" + CACN(environ) + ".key";
}
std::string CertFile(const InitParams& p) {
  return std::string(kCertDir) + "/" + p.Certificate.CommonName + ".crt";
}
std::string KeyFile(const InitParams& p) {
  return std::string(kCertDir) + "/" + p.Certificate.CommonName + ".key";
}
std::string SSHUserHomeDir(const InitParams& p) {
  return "/var/lib/" + p.SSHUser;
}
std::string KeyStoreDir(const InitParams& p) {
  return "/var/lib/" + p.SSHUser + "/.keystore";
}
std::string TrustStoreFile(const InitParams& p) {
  return KeyStoreDir(p) + "/cacerts";
}
std::string JavaKeyStoreFile(const InitParams& p) {
  return KeyStoreDir(p) + "/keystore.jks";
}
// Lies directly in the SSH user's home directory, not below KeyStoreDir like the two stores above.
std::string P12KeyStoreFile(const InitParams& p) {
  return "/var/lib/" + p.SSHUser + "/keystore.p12";
}

namespace {
// Matches the exact lower-case names. Other values, such as "onebox", lead to the production URL.
bool StagingEnv(const std::string& env) {
  return env == "qa" || env == "dev" || env == "boxdev";
}
}  // namespace

std::string LetsEncryptURL(const Environ& environ, const InitParams& p) {
  return Setting(environ, StagingEnv(p.Env) ? CiSetting::kLetsEncryptStagingUrl
                                            : CiSetting::kLetsEncryptUrl);
}

std::string LEAccountsDir(const Environ& environ, const InitParams& p) {
  std::string url = LetsEncryptURL(environ, p);
  const size_t scheme = url.find("://");
  std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  for (char& c : host) {
    if (c == ':') c = '_';
  }
  return std::string(kJenkinsDir) + "/accounts/" + host;
}

std::string LEAccountPath(const Environ& environ, const InitParams& p,
                          const std::string& email) {
  return LEAccountsDir(environ, p) + "/" + email;
}

std::string LEAccountKeysPath(const Environ& environ, const InitParams& p,
                              const std::string& email) {
  return LEAccountPath(environ, p, email) + "/keys";
}

// A scheme in the base wins. Otherwise the host's environment decides, not p.Env, and it is
// trimmed and lower-cased first, so " DEV " gives "http".
std::string Scheme(const Environ& environ, const URLBase& base) {
  if (!base.scheme.empty()) return base.scheme;
  const std::string env =
      util::ToLower(util::TrimSpace(environ.GetOr("VELMORA_ENV")));
  return env == "dev" || env == "boxdev" ? "http" : "https";
}

// Goes by the record's Env: for qa, dev and prod the namespace is a subdomain, as in
// acme.qa.velmora.team. In other environments, boxdev included, ns is ignored and the base address
// stands alone.
std::string TeamAddr(const InitParams& p, const std::string& ns) {
  const std::string& base = p.Metadata.net_config.team_urls.base_addr;
  const std::string& env = p.Env;
  if (env == "qa" || env == "dev" || env == "prod") return ns + "." + base;
  return base;
}

std::string TeamRootURL(const Environ& environ, const InitParams& p,
                        const std::string& ns) {
  return Scheme(environ, p.Metadata.net_config.team_urls) + "://" +
         TeamAddr(p, ns);
}

std::string DockerURL(const Environ& environ, const InitParams& p) {
  const URLBase& pub = p.Metadata.net_config.public_urls;
  return Scheme(environ, pub) + "://docker." + pub.base_addr;
}

// The gRPC port replaces the one in the base address. "api.127.0.0.1:8080" is cut at the colon and
// becomes "api.127.0.0.1:3443"; without a colon the whole host is kept.
std::string PublicAPIGrpcEndpoint(const Environ& environ, const InitParams& p) {
  const URLBase& pub = p.Metadata.net_config.public_urls;
  const std::string host = "api." + pub.base_addr;
  return Scheme(environ, pub) + "://" + host.substr(0, host.find(':')) +
         ":3443";
}

}  // namespace quorin::ci

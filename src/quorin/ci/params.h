#pragma once

// InitParams: every parameter of one CI installation, saved as
// /srv/jenkins/rigbay.yaml, and the paths and platform addresses derived
// from it.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

enum class CertSource { kLetsEncrypt = 0, kSelfSigned = 1 };
// "LetsEncrypt", "SelfSigned", or "CertSource(<n>)".
std::string CertSourceName(int source);

inline constexpr const char* kRoleMaster = "jenkins-master";
inline constexpr const char* kRoleAgent = "jenkins-agent";
inline constexpr const char* kJenkinsDir = "/srv/jenkins";
inline constexpr const char* kParamsFile = "/srv/jenkins/rigbay.yaml";
inline constexpr const char* kCertDir = "/srv/jenkins/certificates";

struct Certificate {
  int Source = 0;  // a CertSource
  std::string CommonName;
  std::string Email;
};

struct DockerRepo {
  std::string Url;
  std::string Auth;
  std::string Email;
};

struct MavenRepo {
  std::string Url;
  std::string Username;
  std::string Password;
};

struct PortInfo {
  std::string Protocol;
  std::string PortRange;
};

struct URLBase {
  std::string scheme;
  std::string base_addr;
};

struct NetConfig {
  std::string team_addr;
  URLBase public_urls, team_urls, cluster_urls, in_cluster_urls,
      URL_shortener_urls, file_urls;
};

struct Metadata {
  std::string env;
  std::string team_id;
  NetConfig net_config;
};

struct InitParams {
  std::string Env;
  std::string JenkinsURL;
  std::string JenkinsVersion;
  std::string SaltbaseVersion;
  std::string Name;
  std::string Role;
  ci::Certificate Certificate;
  std::string AgentUsername;
  std::string AgentPassword;
  std::string KeyStorePassword;
  std::string Namespace;
  std::string JenkinsUserPHID;
  std::string JenkinsUsername;
  std::string JenkinsEmail;
  std::string JenkinsToken;
  std::string CredentialUUID;
  std::string SaltUser;
  std::string SaltUserHomeDir;
  std::string SSHUser;
  int SSHPort = 0;
  int JNLPPort = 0;
  std::string SSHPublicKey;
  std::string SSHPrivateKey;
  std::string SSHAuthorizedPublicKey;
  std::string JenkinsMasterPublicKey;
  std::string GitHostname;
  std::vector<DockerRepo> DockerRepos;
  ci::MavenRepo MavenRepo;
  std::vector<PortInfo> Ports;
  ci::Metadata Metadata;
  std::string TeamUrl;
};

// The record's JSON form: keys as saved, every key but "Env" left out when
// empty (zero numbers and empty records included).
nlohmann::json ToJson(const InitParams& p);
InitParams FromJson(const nlohmann::json& j);
// The YAML text of rigbay.yaml.
std::string EncodeParams(const InitParams& p);
Result<InitParams> DecodeParams(const std::string& yaml);

// Derived paths.
std::string CACN(const Environ& environ);
std::string CACertFile(const Environ& environ);
std::string CAKeyFile(const Environ& environ);
std::string CertFile(const InitParams& p);
std::string KeyFile(const InitParams& p);
std::string SSHUserHomeDir(const InitParams& p);
std::string KeyStoreDir(const InitParams& p);
std::string TrustStoreFile(const InitParams& p);
std::string JavaKeyStoreFile(const InitParams& p);
std::string P12KeyStoreFile(const InitParams& p);
std::string LetsEncryptURL(const Environ& environ, const InitParams& p);
std::string LEAccountsDir(const Environ& environ, const InitParams& p);
std::string LEAccountPath(const Environ& environ, const InitParams& p,
                          const std::string& email);
std::string LEAccountKeysPath(const Environ& environ, const InitParams& p,
                              const std::string& email);

// Platform addresses from the health metadata. A URL base without a scheme
// takes "http" when the host's VELMORA_ENV names dev or boxdev, else
// "https".
std::string Scheme(const Environ& environ, const URLBase& base);
std::string TeamAddr(const InitParams& p, const std::string& ns);
std::string TeamRootURL(const Environ& environ, const InitParams& p,
                        const std::string& ns);
std::string DockerURL(const Environ& environ, const InitParams& p);
std::string PublicAPIGrpcEndpoint(const Environ& environ, const InitParams& p);

}  // namespace quorin::ci

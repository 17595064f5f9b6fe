#pragma once

// `ci init` up to the saved installation parameters: asks the platform
// which CI service the team uses, builds InitParams for a Jenkins master or
// agent (addresses, certificate choice, SSH key pair, registration with the
// platform's CI agent service) and saves them to /srv/jenkins/rigbay.yaml.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quorin/ci/addresses.h"
#include "quorin/ci/params.h"
#include "quorin/ci/script.h"
#include "quorin/ci/server_chain.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

inline constexpr const char* kDefaultJenkinsVersion = "2.46.2-vl";
inline constexpr const char* kDefaultSaltbaseVersion = "0.4.0";

inline constexpr const char* kOtherProviderFormat =
    "Your team is using ci services provided by %v. You can't use Jenkins at "
    "the same time.";
inline constexpr const char* kSelfSignedWarning =
    "is using a self signed certificate shown below:";
inline constexpr const char* kTrustedRequired =
    "A trusted certificate is required to connect to jenkins server.";
inline constexpr const char* kImportQuestion =
    "Do you want to import this certificate into tuststore?";
inline constexpr const char* kFingerprintNeeded =
    "There is no terminal to ask whether to trust this certificate. Check "
    "its SHA-256 fingerprint with the Jenkins server's administrator and "
    "run again with --trust-fingerprint=<fingerprint>.";
inline constexpr const char* kUntrustedRefused =
    "Con't connect to jenkins server using untrsuted certificate!";
inline constexpr const char* kCertRequired =
    "A SSL certificate is required to secure communication with jenkins "
    "server.";
inline constexpr const char* kCertQuestion =
    "How do you want to acquire a SSL certificate?";
inline constexpr const char* kChoiceLetsEncrypt =
    "Issue SSL certificate from Let's Encrypt (requires custom domain name)";
inline constexpr const char* kChoiceSelfSigned =
    "Generate self signed certificate";
inline constexpr const char* kDomainPrompt =
    "Provide domain name pointing to this host:";
// Shown before the domain prompt: where validation will knock.
inline constexpr const char* kPort80Note =
    "Let's Encrypt checks the domain over HTTP on port 80. The challenge "
    "responder listens on %v (setting ACME_HTTP01_LISTEN): port 80 of the "
    "domain must reach it.";
inline constexpr const char* kEmailPrompt =
    "Email address to sign up for Let's Encrypt account:";

struct InitOptions {
  std::string JenkinsURL;
  std::string JenkinsVersion = kDefaultJenkinsVersion;
  std::string SaltbaseVersion = kDefaultSaltbaseVersion;
  bool Register = true;
  std::string Env;
  std::string CertSource;
  // Replace what an earlier run made and Jenkins or its agents already use
  // (CA, server key, SSH key, Jenkins' master key, agent name) instead of
  // keeping it.
  bool Renew = false;
  // The SHA-256 fingerprint of a self-signed Jenkins certificate the
  // operator checked: with it no question is needed.
  std::string TrustFingerprint;
};

// What `ci init` reads from and changes on the host. The real host has an
// empty root; tests put every path below a scratch folder and script the
// rest.
struct HostAccess {
  std::string root;  // prefix of /srv, /tmp/app, /etc/init, ...
  std::function<std::vector<Interface>()> interfaces;
  std::function<std::optional<std::string>()> hostname;
  // Name and home folder of the account running the installer.
  std::function<std::optional<std::pair<std::string, std::string>>()> account;
  // The user and group ids of a user of the host.
  std::function<std::optional<std::pair<uid_t, gid_t>>(const std::string&)>
      user_ids;
  std::function<Result<std::vector<ChainCert>>(const std::string& url,
                                               std::chrono::milliseconds)>
      fetch_chain;
  HostExec* exec = nullptr;
  std::ostream* log = nullptr;  // the command echo
  // The installation run over the saved parameters (the real host's runs
  // the Installer); unset, `ci init` ends once the parameters are saved.
  std::function<void(Seams&, const HostAccess&, DebianGeneric&,
                     const InitParams&, const InitOptions&)>
      install;
};

// The host this process runs on (standard error for the echo).
HostAccess RealHostAccess(HostExec& exec);

// A random (version 4) UUID in text form.
Result<std::string> NewUUID();

// The address in its canonical written form: scheme and host lower-cased,
// a default port dropped; an error for an address that is not absolute
// http(s) or holds blanks or control characters.
Result<std::string> CanonicalURL(const std::string& url);

// What would make the run fail after it changed the host, each naming the
// setting to change; checked before anything is registered or written.
std::vector<std::string> PreflightProblems(const Environ& environ, bool master);

Result<InitParams> NewInitParams(Seams& seams, const HostAccess& host,
                                 const InitOptions& options);
Error Save(const HostAccess& host, const InitParams& params);

// The `ci init` command.
void Init(Seams& seams, const HostAccess& host, InitOptions options);

}  // namespace quorin::ci

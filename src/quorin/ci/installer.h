#pragma once

// The installation run of `ci init` and the master's certificates: the
// private-CA or Let's Encrypt server certificate, its PKCS #12 and JKS
// stores, and their renewal.

#include <chrono>
#include <functional>
#include <string>

#include "quorin/ci/init.h"
#include "quorin/ci/params.h"
#include "quorin/ci/script.h"
#include "quorin/sys/user_home.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

// The environment variable through which openssl and keytool get the
// key-store password: never on their argument lists, so neither the
// command echo nor the process list shows it.
inline constexpr const char* kStorePasswordVariable =
    "QUORIN_KEY_STORE_PASSWORD";

inline constexpr const char* kJavaDefaultTrustStore =
    "/usr/lib/jvm/java-8-openjdk-amd64/jre/lib/security/cacerts";
// The password every Java runtime's trust store ships with.
inline constexpr const char* kJavaTrustStorePassword = "changeit";
inline constexpr const char* kPasswordReady =
    "Jenkins initial setup is required. Please use the following password to "
    "proceed to installation:";
inline constexpr int kPasswordBarMarks = 50;

class Installer {
 public:
  Installer(Seams& seams, const HostAccess& host, DebianGeneric& script,
            InitParams params);

  // The whole installation; ends the process on the fatal errors.
  void Install();

  // Issues the server certificate from the private CA and writes CertFile
  // and KeyFile.
  Error GenSelfSignedCert();
  // Obtains the server certificate over ACME and writes CertFile and
  // KeyFile. A failed validation is an error whose text is a JSON object
  // of domain → reason; nothing is written then.
  Error ObtainLetsEncryptCert();
  // Builds P12KeyStoreFile and JavaKeyStoreFile from KeyFile and CertFile;
  // ends the process on failure.
  void ConfigureMasterKeyStore();
  // Renews the certificate when it expires within 10 days, rebuilds the
  // stores and restarts Jenkins; ends the process on failure.
  void RenewCert();

  const InitParams& params() const { return p_; }

  // Trust for the ACME directory beyond the system's (tests: the test
  // server's own CA) and the polling pace.
  HttpTls acme_tls;
  std::chrono::milliseconds acme_poll_interval{1000};
  // Replace the server certificate and Jenkins' master key an earlier run
  // made instead of keeping them.
  bool renew = false;
  // The pause between looks for Jenkins' first-start password.
  std::function<void(std::chrono::seconds)> sleep;

 private:
  Error ObtainCert();
  // Whether the server certificate and key an earlier run wrote are there
  // and good for more than the renewal margin.
  bool CertificateKept();
  void InstallBundle(const std::string& name, const std::string& version,
                     const std::string& checksum, const std::string& into,
                     int strip);
  void PlaceSSHKeys();
  void ConfigureUserFiles();
  void ConfigureQuorinAuth();
  void InstallMaster();
  void InstallAgent();
  void WaitForInitialPassword();
  std::string Host(const std::string& path) const { return host_.root + path; }
  // The Jenkins user's home, written only through descriptors: that user
  // (any build job) may plant links in it.
  sys::UserHome& JenkinsHome();
  // A path of SSHUserHomeDir's, relative to it.
  std::string InHome(const std::string& path) const;
  // Writes a file for the Jenkins user, its folders made theirs and
  // owner-only; a failure ends the run.
  void WriteForJenkins(const std::string& relative, const std::string& data,
                       mode_t mode);
  void RenderForJenkins(const std::string& relative,
                        const nlohmann::json& context, const std::string& name);

  Seams& seams_;
  const HostAccess& host_;
  DebianGeneric& script_;
  InitParams p_;
  std::unique_ptr<sys::UserHome> home_;
};

}  // namespace quorin::ci

// The master's server certificate (private CA or ACME), its key stores and
// their renewal.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "quorin/ci/acme_account.h"
#include "quorin/ci/acme_client.h"
#include "quorin/ci/addresses.h"
#include "quorin/ci/ci_settings.h"
#include "quorin/ci/http01_responder.h"
#include "quorin/ci/installer.h"
#include "quorin/ci/keys.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"

namespace quorin::ci {
namespace {

using json = nlohmann::json;

// 240 hours are ten days. CertificateKept and RenewCert share this limit, so the two agree on when
// a certificate is due; with exactly ten days left it already is.
constexpr std::chrono::hours kRenewBefore{240};

// The notAfter time of the first certificate of a PEM text.
Result<std::chrono::system_clock::time_point> NotAfter(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so pem has to outlive it.
  // The unique_ptr frees it on each return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (cert == nullptr) return MakeError("no PEM certificate");
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return MakeError("the certificate's expiry cannot be read");
  }
  // Certificate times are in UTC, hence timegm; mktime would shift the expiry by the host's time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Both ways of obtaining a certificate end here. The key is readable by its owner only and the
// certificate by everyone; the first failing step ends the function with its error.
Error WriteCertFiles(const std::string& root, const InitParams& p,
                     const std::string& cert_pem, const std::string& key_pem) {
  Error err = util::MakeDirs(root + kCertDir, 0755);
  if (err) return err;
  err = util::WriteFileAtomic(root + KeyFile(p), key_pem, 0600);
  if (err) return err;
  return util::WriteFileAtomic(root + CertFile(p), cert_pem, 0644);
}

}  // namespace

// Signs with the CA files already stored on the host, so these must exist first. All input is read
// and the certificate issued before anything is written, so a missing CA leaves the current files
// alone.
Error Installer::GenSelfSignedCert() {
  const Environ& environ = *seams_.environ;
  Result<std::string> ca_cert = util::ReadFile(Host(CACertFile(environ)));
  if (!ca_cert.ok()) return ca_cert.error();
  Result<std::string> ca_key = util::ReadFile(Host(CAKeyFile(environ)));
  if (!ca_key.ok()) return ca_key.error();
  std::vector<std::string> ips{"127.0.0.1"};
  Result<HostAddresses> found = RoutableIPs(seams_, host_.interfaces());
  if (found.ok()) {
    ips.insert(ips.end(), found->public_ips.begin(), found->public_ips.end());
    ips.insert(ips.end(), found->private_ips.begin(), found->private_ips.end());
  }
  Result<CAFiles> issued = IssueServerCert({ca_cert.value(), ca_key.value()},
                                           p_.Certificate.CommonName, ips);
  if (!issued.ok()) return issued.error();
  return WriteCertFiles(host_.root, p_, issued->cert_pem, issued->key_pem);
}

Error Installer::ObtainLetsEncryptCert() {
  const Environ& environ = *seams_.environ;
  LEAccount account = NewAccount(seams_, host_.root, p_);

  acme::ClientOptions options;
  options.directory_url = LetsEncryptURL(environ, p_);
  options.tls = acme_tls;
  options.request_timeout =
      std::chrono::milliseconds(SettingInt(environ, CiSetting::kAcmeTimeoutMs));
  options.connect_timeout = options.request_timeout;
  options.poll_interval = acme_poll_interval;
  // The callback captures this and is held by the client, which lives only as long as this call.
  options.progress = [this](const std::string& line) {
    term::Println(seams_, {line});
  };
  options.poll_attempts =
      static_cast<int>(SettingInt(environ, CiSetting::kAcmePollAttempts));
  acme::Client client(*seams_.http, options);

  // A stored key finds its account; a new one, or a key the server does
  // not know, registers and agrees to the terms of service.
  std::optional<acme::Account> registration;
  term::Println(seams_, {"Signing in to the ACME server", options.directory_url,
                         "as", account.Email});
  if (account.key_was_stored) {
    Result<std::optional<acme::Account>> found =
        client.FindAccount(account.key);
    if (!found.ok()) return found.error();
    // An empty optional is a normal answer here and leads on to CreateAccount below; only a failed
    // lookup is returned as an error.
    registration = found.value();
  }
  if (!registration) {
    Result<acme::Account> created =
        client.CreateAccount(account.key, account.Email);
    if (!created.ok()) return created.error();
    registration = created.value();
  }
  account.Registration = registration;
  (void)SaveAccount(environ, host_.root, p_, account);  // ignored, as before

  // The responder has to listen before Obtain runs, because the ACME server fetches the challenge
  // over HTTP while the order is being validated.
  Http01Responder responder;
  Error err = responder.Start(Setting(environ, CiSetting::kAcmeHttp01Listen));
  if (err) return err;
  term::Println(
      seams_, {"Ordering a certificate for", p_.Certificate.CommonName, "from",
               options.directory_url,
               "(it validates over HTTP on port 80 of the domain)"});
  Result<acme::Outcome> outcome = client.Obtain(
      account.key, registration->url, p_.Certificate.CommonName, responder);
  // Stopped before the outcome is looked at, so that the listener is closed on the error paths
  // too.
  responder.Stop();
  if (!outcome.ok()) return outcome.error();
  // An order can come back without an error and still carry failures by domain. They are returned
  // as one JSON object from domain to reason, and issued is read only when there are none.
  if (!outcome->failures.empty()) {
    json failures = json::object();
    for (const auto& [domain, reason] : outcome->failures) {
      failures[domain] = reason;
    }
    return MakeError(failures.dump());
  }
  return WriteCertFiles(host_.root, p_, outcome->issued->chain_pem,
                        outcome->issued->key_pem);
}

// Builds the PKCS #12 store from the key and certificate files on the host, then converts it to a
// Java store, so the certificate must have been written before this is called.
void Installer::ConfigureMasterKeyStore() {
  // Made in the run's own folder, where only root writes, then handed to
  // the Jenkins user.
  const std::string p12 = script_.WorkingDir() + "/keystore.p12";
  const std::string jks = script_.WorkingDir() + "/keystore.jks";
  // openssl takes env:NAME and keytool the :env suffix, so both read the password from the
  // environment and the argument list, which other users can see, holds only the variable's name.
  const std::string env_ref = std::string("env:") + kStorePasswordVariable;
  script_.SetEnv(kStorePasswordVariable, p_.KeyStorePassword);
  // A store from an earlier step would keep its old entry and password.
  std::error_code ignored;
  std::filesystem::remove(p12, ignored);
  std::filesystem::remove(jks, ignored);
  script_.RunStep(
      "Building the PKCS #12 key store", "openssl",
      {"pkcs12", "-export", "-out", p12, "-inkey", Host(KeyFile(p_)), "-in",
       Host(CertFile(p_)), "-passout", env_ref});
  script_.RunStep(
      "Building the Java key store", "keytool",
      {"-importkeystore", "-noprompt", "-srckeystore", p12, "-srcstoretype",
       "PKCS12", "-srcstorepass:env", kStorePasswordVariable, "-destkeystore",
       jks, "-deststoretype", "JKS", "-deststorepass:env",
       kStorePasswordVariable});
  // Both hold the server's private key.
  for (const auto& [built, placed] :
       {std::pair<std::string, std::string>{p12, P12KeyStoreFile(p_)},
        {jks, JavaKeyStoreFile(p_)}}) {
    Result<std::string> bytes = util::ReadFile(built);
    // Ends the run on a failed read, before value() is used and before the placed store is
    // overwritten.
    term::ExitOnError(seams_, bytes.error());
    WriteForJenkins(InHome(placed), bytes.value(), 0600);
  }
}

// Any doubt counts as not kept: an unreadable or unparsable certificate, an absent key file, or an
// expiry within the limit. For the key only its presence is tested.
bool Installer::CertificateKept() {
  Result<std::string> pem = util::ReadFile(Host(CertFile(p_)));
  struct stat st {};
  if (!pem.ok() || ::stat(Host(KeyFile(p_)).c_str(), &st) != 0) return false;
  Result<std::chrono::system_clock::time_point> expiry = NotAfter(pem.value());
  // With 11 days left, expiry less ten days is still a day ahead and the certificate is kept; with
  // 9 days left it is a day past.
  return expiry.ok() && expiry.value() - kRenewBefore > seams_.clock->Now();
}

// Every Source value other than kSelfSigned takes the ACME path.
Error Installer::ObtainCert() {
  return p_.Certificate.Source == static_cast<int>(CertSource::kSelfSigned)
             ? GenSelfSignedCert()
             : ObtainLetsEncryptCert();
}

// Unlike CertificateKept, an unreadable certificate ends the run here instead of being replaced.
// When renewal is due the order matters: the stores are built from the files ObtainCert writes,
// and Jenkins restarts last so that it starts with the new store.
void Installer::RenewCert() {
  Result<std::string> pem = util::ReadFile(Host(CertFile(p_)));
  term::ExitOnError(seams_, pem.error());
  Result<std::chrono::system_clock::time_point> expiry = NotAfter(pem.value());
  term::ExitOnError(seams_, expiry.error());
  if (expiry.value() - kRenewBefore > seams_.clock->Now()) return;
  term::ExitOnError(seams_, ObtainCert());
  ConfigureMasterKeyStore();
  script_.ProcessRestart({"jenkins-server"});
}

}  // namespace quorin::ci

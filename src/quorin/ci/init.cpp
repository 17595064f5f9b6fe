/*
 * Sets up a host as a Jenkins master or agent: collects the parameters, registers the host with
 * the platform, saves the parameters and runs the installer. Init drives the sequence and
 * NewInitParams does the collecting; a non-empty JenkinsURL, given or reported by the platform,
 * makes the host an agent. One InitParams goes by reference through PrepareAgent or PrepareMaster
 * and then Register, each adding fields. Questions and local checks come before Register, since a
 * registration is visible outside this host. What an earlier run saved is read back, so a repeat
 * can keep its SSH key and agent name.
 */
#include "quorin/ci/init.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iostream>

#include "quorin/ci/acme_account.h"
#include "quorin/ci/ci_settings.h"
#include "quorin/ci/http01_responder.h"
#include "quorin/ci/installer.h"
#include "quorin/ci/keys.h"
#include "quorin/ci/script.h"
#include "quorin/login/environment.h"
#include "quorin/login/store.h"
#include "quorin/platform/client.h"
#include "quorin/platform/rpc_error.h"
#include "quorin/platform/status_printer.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/build_info.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"
#include "quorin/util/utf8.h"

namespace quorin::ci {
namespace {

namespace vci = ::velmora::ci::v1beta1;
namespace vh = ::velmora::health;

// Replaces the first %v only and does not scan the inserted value again; a format without %v comes
// back unchanged.
std::string Format1(const std::string& format, const std::string& value) {
  std::string out = format;
  const size_t at = out.find("%v");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// A name that becomes a file name under the certificate folder: a host
// name, never a path.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 253) {
    return false;
  }
  // A slash is not accepted, so the name stays a single path component. The star is, because a
  // certificate may carry a wildcard name; PrepareMaster refuses it separately for a typed domain.
  // The characters are taken as unsigned because isalnum is undefined for negative values.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')) {
      return false;
    }
  }
  return true;
}

URLBase FromProto(const vh::URLBase& u) { return {u.scheme(), u.base_addr()}; }

Metadata FromProto(const vh::Metadata& m) {
  Metadata out;
  out.env = m.env();
  out.team_id = m.team_id();
  const vh::NetConfig& n = m.net_config();
  out.net_config.team_addr = n.team_addr();
  out.net_config.public_urls = FromProto(n.public_urls());
  out.net_config.team_urls = FromProto(n.team_urls());
  out.net_config.cluster_urls = FromProto(n.cluster_urls());
  out.net_config.in_cluster_urls = FromProto(n.in_cluster_urls());
  out.net_config.URL_shortener_urls = FromProto(n.url_shortener_urls());
  out.net_config.file_urls = FromProto(n.file_urls());
  return out;
}

// "AB:CD:…", upper case, as openssl and keytool show it; "" for a text
// that is no certificate.
std::string Sha256Fingerprint(const std::string& pem) {
  // The BIO reads the text in place without copying it. Only the first certificate is parsed, so a
  // bundle gives the fingerprint of its first entry.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (cert == nullptr ||
      X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) {
    return "";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A fingerprint as typed: colons, blanks and case do not matter.
std::string NormalFingerprint(const std::string& text) {
  std::string out;
  // Both sides of a comparison go through this, so "ab:cd 01" and "AB:CD:01" both become "ABCD01".
  // Other characters are kept, and a text containing them matches no real fingerprint.
  for (unsigned char c : text) {
    if (c == ':' || std::isspace(c)) continue;
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// Shows the chain the server presented and asks whether to trust it (with
// no terminal, trusts it only when its fingerprint was given); on yes saves
// it as the server's certificate.
Error TrustSelfSigned(Seams& seams, const HostAccess& host,
                      const InitOptions& options, InitParams& p,
                      const std::vector<ChainCert>& chain) {
  term::Warningln(seams, {"It seems that jenkins server", p.JenkinsURL,
                          kSelfSignedWarning});
  std::string pem;
  for (const ChainCert& c : chain) {
    term::Printf(seams, c.pem);
    term::Printf(seams, "Common Name: " + c.common_name + "\n");
    if (!c.dns_names.empty()) {
      term::Printf(seams,
                   "DNS Name(s): " + util::Join(c.dns_names, ", ") + "\n");
    }
    if (!c.ips.empty()) {
      term::Printf(seams, "IP(s): " + util::Join(c.ips, ", ") + "\n");
    }
    term::Printf(
        seams, "Valid between: " + c.not_before + " to " + c.not_after + "\n");
    term::Printf(seams,
                 "SHA-256 Fingerprint: " + Sha256Fingerprint(c.pem) + "\n");
    term::Printf(seams, "\n");
    pem += c.pem;
  }
  term::Warningln(seams, {kTrustedRequired});
  // The chain must not be empty. Its first certificate is the one the fingerprint is taken from,
  // and also the one whose common name PrepareAgent has already checked and stored; the file
  // written below holds the whole chain in the order presented.
  const std::string presented = Sha256Fingerprint(chain.front().pem);
  // A given fingerprint settles the matter without a question, even on a terminal. With neither a
  // fingerprint nor a terminal there is nobody to ask, and otherwise the operator decides. Each
  // refusal depends on Fatalln ending the run, because control that gets past these branches goes
  // on to save the certificate.
  if (!options.TrustFingerprint.empty()) {
    if (NormalFingerprint(options.TrustFingerprint) !=
        NormalFingerprint(presented)) {
      term::Fatalln(seams, {"The certificate of " + p.JenkinsURL +
                            " has the SHA-256 fingerprint " + presented +
                            ", not the one given by --trust-fingerprint (" +
                            util::EscapeForTerminal(options.TrustFingerprint) +
                            "). " + kUntrustedRefused});
    }
    term::Infoln(seams, {"Trusted: its fingerprint is the one given by "
                         "--trust-fingerprint."});
  } else if (!seams.stdin_is_terminal) {
    term::Fatalln(seams, {kFingerprintNeeded});
  } else if (!term::Ask(seams, kImportQuestion, false)) {
    term::Fatalln(seams, {kUntrustedRefused});
  }
  Error err = util::MakeDirs(host.root + kCertDir, 0755);
  if (err) return err;
  err = util::WriteFileAtomic(host.root + CertFile(p), pem, 0644);
  if (err) return err;
  // Set last, so an error return above does not leave p naming a certificate that was not written.
  p.Certificate.Source = static_cast<int>(CertSource::kSelfSigned);
  return nullptr;
}

// Fills in the name, the canonical server URL and the certificate data of an agent. The name is
// the host name with a suffix from WithUniqSuffix, and stays empty if the host name cannot be
// read; NewInitParams may replace it with the one an earlier run saved.
Error PrepareAgent(Seams& seams, const HostAccess& host,
                   const InitOptions& options, InitParams& p) {
  if (auto name = host.hostname()) {
    Result<std::string> unique = WithUniqSuffix(*name);
    if (!unique.ok()) return unique.error();
    p.Name = unique.value();
  }
  p.Role = kRoleAgent;
  Result<std::string> url = CanonicalURL(p.JenkinsURL);
  if (!url.ok()) return url.error();
  p.JenkinsURL = url.value();
  if (util::StartsWith(p.JenkinsURL, "http://")) {
    return MakeError("Get " + p.JenkinsURL +
                     ": the Jenkins server does not answer over TLS");
  }
  Result<std::vector<ChainCert>> chain = host.fetch_chain(
      p.JenkinsURL, std::chrono::milliseconds(SettingInt(
                        *seams.environ, CiSetting::kCertFetchTimeoutMs)));
  if (!chain.ok()) return chain.error();
  p.Certificate.CommonName = chain->front().common_name;
  // The name comes from the server's certificate and becomes a file name, so it is checked before
  // TrustSelfSigned writes anything. An empty name is refused too.
  if (!SafeFileName(p.Certificate.CommonName)) {
    return MakeError("the Jenkins server's certificate names \"" +
                     p.Certificate.CommonName +
                     "\", which cannot be used as a file name");
  }
  // kLetsEncrypt stands here for any chain that ChainTrusted accepts, whoever issued it, and no
  // certificate is saved for it. Other chains have to be accepted through TrustSelfSigned.
  if (ChainTrusted(*seams.environ, chain.value())) {
    p.Certificate.Source = static_cast<int>(CertSource::kLetsEncrypt);
    return nullptr;
  }
  return TrustSelfSigned(seams, host, options, p, chain.value());
}

Error PrepareMaster(Seams& seams, const HostAccess& host,
                    const InitOptions& options, InitParams& p,
                    const HostAddresses& addresses) {
  p.Name = "master";
  p.Role = kRoleMaster;
  std::string ip;
  if (!addresses.public_ips.empty()) {
    ip = addresses.public_ips.front();
  } else if (!addresses.private_ips.empty()) {
    ip = addresses.private_ips.front();
  }
  CertSource source;
  // Only these two exact spellings skip the question; any other text, or none, leads to the menu.
  // The index test after List depends on the order in which the two choices are passed.
  if (options.CertSource == "LetsEncrypt") {
    source = CertSource::kLetsEncrypt;
  } else if (options.CertSource == "SelfSigned") {
    source = CertSource::kSelfSigned;
  } else {
    term::Println(seams, {""});
    term::Infoln(seams, {kCertRequired});
    term::Println(seams, {kCertQuestion});
    const auto choice =
        term::List(seams, {kChoiceLetsEncrypt, kChoiceSelfSigned});
    source =
        choice.first == 0 ? CertSource::kLetsEncrypt : CertSource::kSelfSigned;
  }
  p.Certificate.Source = static_cast<int>(source);
  if (source == CertSource::kSelfSigned) {
    p.Certificate.CommonName =
        Setting(*seams.environ, CiSetting::kSelfSignedName);
    p.JenkinsURL = "https://" + ip;
    // Agents trust the CA an earlier run made; a new one needs --renew.
    struct stat st {};
    // Both files have to be there for the CA to be kept, since a certificate without its key can
    // sign nothing. One of them alone leads to WriteCA, as does Renew.
    if (!options.Renew &&
        ::stat((host.root + CACertFile(*seams.environ)).c_str(), &st) == 0 &&
        ::stat((host.root + CAKeyFile(*seams.environ)).c_str(), &st) == 0) {
      return nullptr;
    }
    return WriteCA(*seams.environ, host.root);
  }
  term::Infoln(
      seams, {Format1(kPort80Note,
                      Setting(*seams.environ, CiSetting::kAcmeHttp01Listen))});
  // The question is repeated until the text passes. A star is refused on top of the file name rule
  // because Let's Encrypt does not issue wildcard certificates through HTTP-01.
  std::string domain = term::Read(seams, kDomainPrompt);
  // The domain names the certificate files: a host name only.
  while (!SafeFileName(domain) || domain.find('*') != std::string::npos) {
    term::Errorln(seams, {"\"" + util::EscapeForTerminal(domain) +
                          "\" is not a domain name."});
    domain = term::Read(seams, kDomainPrompt);
  }
  p.Certificate.CommonName = domain;
  std::string confirm =
      "Now set A record for domain " + domain + " to ip: " + ip + " . Done?";
  term::Confirm(seams, confirm);
  // Checked when typed: nothing is registered or installed with an
  // address the ACME server would refuse.
  std::string email = term::Read(seams, kEmailPrompt);
  // EmailProblem gives its reason as text and an empty string for an accepted address, so one call
  // supplies both the loop's condition and its message.
  for (std::string problem = EmailProblem(email); !problem.empty();
       problem = EmailProblem(email)) {
    term::Errorln(seams, {"\"" + util::EscapeForTerminal(email) +
                          "\" is not an e-mail address: " + problem + "."});
    email = term::Read(seams, kEmailPrompt);
  }
  p.Certificate.Email = email;
  // The challenge responder needs its address when validation comes.
  const std::string listen =
      Setting(*seams.environ, CiSetting::kAcmeHttp01Listen);
  // A trial only: Start takes the address and Stop frees it at once, so the responder for the real
  // challenge can bind it later. Done here, a busy port becomes an error before the host is
  // registered.
  Http01Responder probe;
  Error busy = probe.Start(listen);
  probe.Stop();
  if (busy) {
    return MakeError("the Let's Encrypt challenge responder cannot listen on " +
                     listen + " (setting " +
                     SettingVariable(CiSetting::kAcmeHttp01Listen) +
                     "): " + ErrorText(busy) +
                     ". Free it, or set another address that port 80 of the "
                     "domain reaches");
  }
  p.JenkinsURL = "https://" + domain;
  return nullptr;
}

// Completes p from two answers. Creating the agent supplies the user, token and namespace, and the
// health status supplies the metadata; the URL helpers are given p, so they are called once both
// are in. A failure here ends the run through ExitOnError instead of being returned.
void Register(Seams& seams, const HostAccess& host, InitParams& p,
              const HostAddresses& addresses) {
  auto client =
      platform::ClientOrDie(seams, "rigbay/" + CurrentBuild().version);
  vci::AgentCreateRequest request;
  request.set_name(p.Name);
  request.set_role(p.Role);
  request.set_ssh_user(p.SSHUser);
  request.set_ssh_port(p.SSHPort);
  request.set_jenkins_jnlp_port(p.JNLPPort);
  request.set_git_ssh_public_key(p.SSHPublicKey);
  if (p.Role == kRoleMaster) {
    request.set_jenkins_url(p.JenkinsURL);
    Result<std::string> ca =
        util::ReadFile(host.root + CACertFile(*seams.environ));
    // A CA file that cannot be read is no error, as a master with a Let's Encrypt certificate may
    // have none; the field then stays unset.
    if (ca.ok()) request.set_ca_cert(ca.value());
  }
  if (!addresses.public_ips.empty()) {
    request.set_external_ip(addresses.public_ips.front());
  }
  if (!addresses.private_ips.empty()) {
    request.set_internal_ip(addresses.private_ips.front());
  }
  vci::AgentCreateResponse response;
  {
    // The context has its own scope because a gRPC client context serves one call only; the next
    // call makes a new one.
    auto context = client->Context();
    term::ExitOnError(seams, platform::RpcError(client->CI().Agents().Create(
                                 context.get(), request, &response)));
  }
  platform::PrintStatus(seams, response);
  const vci::ConduitUser& user = response.git_user();
  p.AgentUsername = user.user_name();
  // The same token is stored in three forms: with "Bearer." here, bare in JenkinsToken, and with
  // "bearer:" as the repository password. Each field needs its own form kept.
  p.AgentPassword = "Bearer." + user.token();

  vh::StatusResponse health;
  {
    auto context = client->Context();
    term::ExitOnError(
        seams, platform::RpcError(client->Health().Status(
                   context.get(), ::velmora::dtypes::VoidRequest(), &health)));
  }
  platform::PrintStatus(seams, health);
  p.Metadata = FromProto(health.metadata());
  p.Env = login::FromString(p.Metadata.env,
                            login::InCluster(*seams.environ, *seams.files))
              .String();

  p.Namespace = response.namespace_();
  p.JenkinsUserPHID = user.phid();
  p.JenkinsUsername = user.user_name();
  p.JenkinsToken = user.token();
  p.JenkinsEmail = user.email();
  Result<std::string> uuid = NewUUID();
  term::ExitOnError(seams, uuid.error());
  p.CredentialUUID = uuid.value();
  p.SSHAuthorizedPublicKey = response.ssh_authorized_public_key();
  p.GitHostname = response.git_hostname();
  p.TeamUrl = TeamRootURL(*seams.environ, p, p.Namespace);

  const std::string repo_user = p.Namespace + "." + user.user_name();
  const std::string repo_password = "bearer:" + user.token();
  // The login is user:password in Base64. With namespace ns, user bot and token t it encodes
  // "ns.bot:bearer:t", and a reader that splits at the first colon still gets the password
  // "bearer:t" whole.
  p.DockerRepos = {{DockerURL(*seams.environ, p),
                    util::Base64Encode(repo_user + ":" + repo_password),
                    user.email()}};
  p.MavenRepo = {"maven." + p.Metadata.net_config.public_urls.base_addr,
                 repo_user, repo_password};
}

// Files this run created that go again unless the run gets far enough to
// keep them: a CA nobody registered would be trusted by nothing.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  // Covers the error returns of NewInitParams: if generating the SSH key fails after WriteCA made
  // a new pair, both files are removed again. Files that were there before were not noted and
  // stay.
  ~CreatedFiles() {
    if (kept_) return;
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  // Notes `path` when it does not exist yet.
  void NoteIfAbsent(const std::string& path) {
    // lstat does not follow links, so a dangling link counts as existing and is left alone. The
    // paths have to be noted before PrepareMaster runs, or its new files would look like old ones.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) paths_.push_back(path);
  }
  void Keep() { kept_ = true; }

 private:
  std::vector<std::string> paths_;
  bool kept_ = false;
};

// A bundle checksum setting: 40 hexadecimal digits.
bool Sha1Text(const std::string& text) {
  if (text.size() != 40) return false;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// A fresh folder removed with everything in it when the command returns.
class ScratchDir {
 public:
  static Result<std::unique_ptr<ScratchDir>> Create(const Environ& environ) {
    std::string base = environ.GetOr("TMPDIR");
    if (base.empty()) base = "/tmp";
    // mkdtemp replaces the six X in place, so after the call pattern holds the real name. The
    // folder is created for its owner alone.
    std::string pattern = base + "/ciXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return MakeError("cannot create a folder in " + base);
    }
    return std::unique_ptr<ScratchDir>(new ScratchDir(pattern));
  }
  ~ScratchDir() {
    // The error code version of remove_all is used so that a failed removal does not throw out of
    // a destructor, which would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

// Connects the hooks of HostAccess to the running system. The result keeps a plain pointer to
// exec, which must therefore outlive it. Lookups that find nothing give nullopt, and the callers
// carry on without the value.
HostAccess RealHostAccess(HostExec& exec) {
  HostAccess host;
  host.interfaces = [] { return SystemInterfaces(); };
  host.hostname = []() -> std::optional<std::string> {
    // The buffer starts as zeros and gethostname is told one byte less than its size, so the name
    // is terminated even when it was cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  };
  host.account = []() -> std::optional<std::pair<std::string, std::string>> {
    // The returned entry lies in static storage that a later lookup may overwrite, so both texts
    // are copied out at once.
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return std::nullopt;
    return std::make_pair(std::string(pw->pw_name), std::string(pw->pw_dir));
  };
  host.user_ids =
      [](const std::string& user) -> std::optional<std::pair<uid_t, gid_t>> {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return std::nullopt;
    return std::make_pair(pw->pw_uid, pw->pw_gid);
  };
  host.fetch_chain = [](const std::string& url, std::chrono::milliseconds t) {
    return FetchChain(url, t);
  };
  host.exec = &exec;
  host.log = &std::cerr;
  host.install = [](Seams& seams, const HostAccess& on, DebianGeneric& script,
                    const InitParams& params, const InitOptions& options) {
    Installer installer(seams, on, script, params);
    installer.renew = options.Renew;
    installer.Install();
  };
  return host;
}

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    return MakeError("the secure random source failed");
  }
  // These bits mark a random UUID, version 4: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF. The other 122 bits stay random. The dashes below fall before bytes 4, 6, 8 and
  // 10, giving groups of 8, 4, 4, 4 and 12 digits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Brings equal server addresses to one spelling: under https the authority "CI.Example:443"
// becomes "ci.example". Scheme and authority are lowered, which PrepareAgent's test for plain http
// relies on, while path, query and fragment keep their case because it can matter to the server.
Result<std::string> CanonicalURL(const std::string& url) {
  auto bad = [&](const std::string& why) {
    return MakeError("parse " + url + ": " + why);
  };
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return bad("invalid character in URL");
  }
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return bad("missing scheme");
  const std::string scheme = util::ToLower(url.substr(0, colon));
  if (scheme != "https" && scheme != "http") return bad("unsupported scheme");
  const std::string rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  const std::string tail = end == std::string::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string::npos) {
    return bad("user information is not allowed");
  }
  authority = util::ToLower(authority);
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  // The colon is part of the comparison, so ":8443" is not taken for ":443". A bracketed IPv6 host
  // keeps its port, even the default one.
  if (util::EndsWith(authority, default_port) &&
      authority.find(']') == std::string::npos) {
    authority.resize(authority.size() - default_port.size());
  }
  // Tested after the port is dropped: ":443" alone has become empty by now under https, and
  // ":8443" alone is caught by its leading colon.
  if (authority.empty() || authority.front() == ':') return bad("missing host");
  return scheme + "://" + authority + tail;
}

std::vector<std::string> PreflightProblems(const Environ& environ,
                                           bool master) {
  // Problems are collected rather than returned one by one, so the operator can put them all right
  // before the next run. Both roles need the salt checksum, but only a master needs the Jenkins
  // one. An empty list means the run may go on.
  std::vector<std::string> problems;
  std::vector<std::pair<CiSetting, std::string>> checksums = {
      {CiSetting::kSaltSha1, "ci-salt"}};
  if (master) checksums.push_back({CiSetting::kJenkinsSha1, "jenkins-server"});
  for (const auto& [setting, bundle] : checksums) {
    const std::string value = Setting(environ, setting);
    if (!Sha1Text(value)) {
      problems.push_back(
          SettingVariable(setting) + " must be the published SHA-1 of the " +
          bundle + " bundle (40 hexadecimal digits); it is " +
          (value.empty() ? "empty"
                         : "\"" + util::EscapeForTerminal(value) + "\""));
    }
  }
  return problems;
}

// Settles the values that Register sends before calling it: the role's own fields first, then the
// key pair and name of an earlier run where they apply. An error return means that this run has
// registered nothing.
Result<InitParams> NewInitParams(Seams& seams, const HostAccess& host,
                                 const InitOptions& options) {
  InitParams p;
  p.KeyStorePassword = Setting(*seams.environ, CiSetting::kKeyStorePassword);
  p.JenkinsURL = options.JenkinsURL;
  p.JenkinsVersion = options.JenkinsVersion;
  p.SaltbaseVersion = options.SaltbaseVersion;
  p.SSHUser = "jenkins";
  p.SSHPort = 22;
  p.JNLPPort = 50050;
  p.Ports = {{"tcp", "8080"}, {"tcp", "3443"}, {"tcp", "50050"}};
  if (auto account = host.account()) {
    p.SaltUser = account->first;
    p.SaltUserHomeDir = account->second;
  }
  // Its error ("No IPV4 address found!") leaves both lists empty.
  Result<HostAddresses> found = RoutableIPs(seams, host.interfaces());
  const HostAddresses addresses = found.ok() ? found.value() : HostAddresses{};

  CreatedFiles created;
  created.NoteIfAbsent(host.root + CACertFile(*seams.environ));
  created.NoteIfAbsent(host.root + CAKeyFile(*seams.environ));

  Error err = !options.JenkinsURL.empty()
                  ? PrepareAgent(seams, host, options, p)
                  : PrepareMaster(seams, host, options, p, addresses);
  if (err) return err;

  // What an earlier run on this host made and others now use: the SSH key
  // the platform knows, the agent's registration under its name.
  std::optional<InitParams> saved;
  // With Renew nothing is read back, so the key pair and an agent's name are made afresh. A
  // missing or undecodable file is treated like a first run. The role must match, so a host that
  // was a master does not carry its saved key over when it becomes an agent.
  if (!options.Renew) {
    Result<std::string> text = util::ReadFile(host.root + kParamsFile);
    if (text.ok()) {
      Result<InitParams> decoded = DecodeParams(text.value());
      if (decoded.ok() && decoded->Role == p.Role) saved = decoded.value();
    }
  }
  if (saved && !saved->SSHPrivateKey.empty() && !saved->SSHPublicKey.empty()) {
    p.SSHPublicKey = saved->SSHPublicKey;
    p.SSHPrivateKey = saved->SSHPrivateKey;
  } else {
    Result<SSHKeyPair> keys = GenerateSSHKeyPair();
    if (!keys.ok()) return keys.error();
    p.SSHPublicKey = keys->public_line;
    p.SSHPrivateKey = keys->private_pem;
  }
  // Takes the place of the newly suffixed name from PrepareAgent. It has to happen before
  // Register, which sends p.Name, or each run would register the host under another name.
  if (saved && p.Role == kRoleAgent && !saved->Name.empty()) {
    p.Name = saved->Name;
  }

  Register(seams, host, p, addresses);
  // From here on the platform has been given the CA certificate of a self-signed master, so the
  // files must stay even if a later step fails.
  created.Keep();
  return p;
}

Error Save(const HostAccess& host, const InitParams& params) {
  Error err = util::MakeDirs(host.root + kJenkinsDir, 0755);
  if (err) return err;
  // It holds the SSH private key and tokens.
  return util::WriteFileAtomic(host.root + kParamsFile, EncodeParams(params),
                               0600);
}

// The options are a copy, so the environment and server URL filled in below do not reach the
// caller's object.
void Init(Seams& seams, const HostAccess& host, InitOptions options) {
  // Root's files and folders here are meant for everybody to read and for
  // root alone to change, whatever mask the operator's shell had.
  ::umask(022);
  const login::Auth auth = login::GetAuthOrDie(seams);
  options.Env = auth.Env.String();
  {
    auto client = platform::ClientOrDie(seams);
    vci::ServerInfoResponse info;
    auto context = client->Context();
    term::ExitOnError(
        seams, platform::RpcError(client->CI().Metadata().ServerInfo(
                   context.get(), ::velmora::dtypes::VoidRequest(), &info)));
    // A status other than OK leaves JenkinsURL as the caller gave it, and an empty one then sets
    // up a master. With OK the reported URL replaces a given one, provided the provider is
    // Jenkins.
    if (info.status().status() == "OK") {
      if (info.provider() != "jenkins") {
        term::Fatalln(seams, {Format1(kOtherProviderFormat, info.provider())});
      }
      options.JenkinsURL = info.server_url();
    }
  }
  // What can be known to fail is found before anything is registered or
  // written.
  const std::vector<std::string> problems =
      PreflightProblems(*seams.environ, options.JenkinsURL.empty());
  if (!problems.empty()) {
    for (const std::string& problem : problems) {
      term::Errorln(seams, {problem});
    }
    term::Fatalln(seams, {"Nothing was changed on this host: set what is "
                          "named above and run again."});
  }
  Result<InitParams> params = NewInitParams(seams, host, options);
  term::ExitOnError(seams, params.error());
  // Saved before the install, because the platform already knows this key and name: if the install
  // stops halfway, the next run finds them in the file.
  term::ExitOnError(seams, Save(host, params.value()));

  // Declared before script, so at the end of Init the script object is destroyed first and the
  // folder it was given is removed after it.
  Result<std::unique_ptr<ScratchDir>> scratch =
      ScratchDir::Create(*seams.environ);
  term::ExitOnError(seams, scratch.error());
  DebianGeneric script(seams, *host.exec, *host.log, host.root);
  script.Init(scratch.value()->path());
  // Without an install hook the run ends here, with the host registered and its parameters saved.
  if (host.install) {
    host.install(seams, host, script, params.value(), options);
  }
}

}  // namespace quorin::ci

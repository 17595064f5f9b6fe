// The installation run: bundles, Salt configuration and highstate, the
// Jenkins user's files, then the master's certificate, stores and
// credentials or the agent's trust store.

#include "quorin/ci/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quorin/ci/bundle.h"
#include "quorin/ci/ci_settings.h"
#include "quorin/ci/jenkins_secrets.h"
#include "quorin/ci/templates.h"
#include "quorin/login/environment.h"
#include "quorin/login/store.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"

namespace quorin::ci {
namespace {

constexpr std::chrono::seconds kPasswordPause{2};

login::URLBase LoginBase(const URLBase& base) {
  return {base.scheme, base.base_addr};
}

}  // namespace

Installer::Installer(Seams& seams, const HostAccess& host,
                     DebianGeneric& script, InitParams params)
    : sleep([](std::chrono::seconds d) { std::this_thread::sleep_for(d); }),
      seams_(seams),
      host_(host),
      script_(script),
      p_(std::move(params)) {}

void Installer::InstallBundle(const std::string& name,
                              const std::string& version,
                              const std::string& checksum,
                              const std::string& into, int strip) {
  const std::string file = name + ".tar.gz";
  Application app{
      file, ArchiveURL(*seams_.environ, p_.Env, name, version, file), checksum};
  term::ExitOnError(seams_, Download(seams_, app, script_.AppDir()));
  const std::string archive = script_.AppDir() + "/" + file;
  Result<std::string> data = util::ReadFile(archive);
  if (!data.ok()) term::Fatalln(seams_, {archive + " not found"});
  // tar would follow a climbing or absolute member out of `into`.
  Result<std::vector<TarMember>> members = ListTarGz(data.value());
  if (!members.ok()) {
    term::Fatalln(seams_, {archive + ": " + ErrorText(members.error())});
  }
  Error refused = CheckMembers(members.value());
  if (refused) term::Fatalln(seams_, {archive + ": " + ErrorText(refused)});
  script_.Mkdir(into);
  (void)script_.Run("tar", {"-xz", "-C", into, "-f", archive, "--strip",
                            std::to_string(strip)});
}

void Installer::PlaceSSHKeys() {
  const std::string dir = Host(SSHUserHomeDir(p_) + "/.ssh");
  script_.Mkdir(dir);
  const std::string key = dir + "/id_rsa";
  const std::string pub = dir + "/id_rsa.pub";
  term::ExitOnError(seams_, util::WriteFileAtomic(key, p_.SSHPrivateKey, 0400));
  term::ExitOnError(seams_, util::WriteFileAtomic(pub, p_.SSHPublicKey, 0644));
  const std::string owner = p_.SSHUser + ":" + p_.SSHUser;
  (void)script_.Run("chown", {owner, key, pub});
}

void Installer::ConfigureQuorinAuth() {
  login::Auth auth;
  auth.ApiServer = PublicAPIGrpcEndpoint(*seams_.environ, p_);
  auth.Env = login::FromString(
      p_.Metadata.env, login::InCluster(*seams_.environ, *seams_.files));
  auth.TeamId = p_.Namespace;
  auth.Phid = p_.JenkinsUserPHID;
  auth.UserName = p_.JenkinsUsername;
  auth.Email = p_.JenkinsEmail;
  auth.Token = p_.JenkinsToken;
  auth.Settings.CollectAnalytics = false;
  auth.Network.ClusterUrls = LoginBase(p_.Metadata.net_config.cluster_urls);
  auth.Network.PublicUrls = LoginBase(p_.Metadata.net_config.public_urls);
  auth.Network.TeamUrls = LoginBase(p_.Metadata.net_config.team_urls);
  login::Quorinrc rc;
  rc.Auths.push_back(auth);
  rc.Context = TeamAddr(p_, p_.Namespace);
  // The store goes through the login layer's writer: owner-only, locked
  // and atomic, in the Jenkins user's home.
  Seams user = seams_;
  user.home = Host(SSHUserHomeDir(p_));
  script_.Mkdir(user.home + "/.velmora");
  Error err = login::Write(user, rc);
  if (err) term::Errorln(seams_, {ErrorText(err)});
  const std::string owner = p_.SSHUser + ":" + p_.SSHUser;
  (void)script_.Run("chown", {"-R", owner, user.home + "/.velmora"});
}

void Installer::ConfigureUserFiles() {
  const nlohmann::json context = TemplateContext(p_);
  const std::string home = Host(SSHUserHomeDir(p_));
  script_.Mkdir(home + "/.docker");
  (void)Write(home + "/.docker/config.json", context, kDockerTemplate);
  script_.Mkdir(home + "/.m2");
  (void)Write(home + "/.m2/settings.xml", context, kMavenTemplate);
  ConfigureQuorinAuth();
  const std::string owner = p_.SSHUser + ":" + p_.SSHUser;
  (void)script_.Run("chown", {"-R", owner, home + "/.docker", home + "/.m2"});
}

void Installer::WaitForInitialPassword() {
  const std::string shown =
      SSHUserHomeDir(p_) + "/.jenkins/secrets/initialAdminPassword";
  const std::string path = Host(shown);
  const long wait_s = SettingInt(*seams_.environ, CiSetting::kPasswordWaitS);
  const long attempts =
      (wait_s + kPasswordPause.count() - 1) / kPasswordPause.count();
  term::Println(seams_, {""});
  for (long failed = 0;; ++failed) {
    struct stat st {};
    const bool absent = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!absent) {
      Result<std::string> password = util::ReadFile(path);
      if (!password.ok()) {
        term::Printf(seams_, "\n");
        term::Errorln(seams_, {ErrorText(password.error())});
        return;
      }
      std::string bar;
      for (long i = failed; i < kPasswordBarMarks; ++i) bar += "--";
      term::Printf(seams_, bar + "\n\n");
      term::Println(seams_, {kPasswordReady});
      term::Printf(seams_, password.value());
      if (password.value().empty() || password.value().back() != '\n') {
        term::Printf(seams_, "\n");
      }
      term::Println(seams_, {"This may also be found at:", shown});
      term::Println(seams_, {""});
      return;
    }
    if (failed >= attempts) {
      term::Printf(seams_, "\n");
      term::Warningln(
          seams_, {"Jenkins has not written its first-start password within " +
                   std::to_string(wait_s) + " seconds. It will appear in " +
                   shown + " once Jenkins has started."});
      return;
    }
    term::Printf(seams_, ">-");
    sleep(kPasswordPause);
  }
}

void Installer::InstallMaster() {
  term::ExitOnError(seams_, ObtainCert());
  ConfigureMasterKeyStore();
  script_.ProcessRestart({"jenkins-server"});
  if (!p_.Namespace.empty()) {
    const std::string home = Host(SSHUserHomeDir(p_) + "/.jenkins");
    (void)writeCredentials(home, p_);
    const std::string owner = p_.SSHUser + ":" + p_.SSHUser;
    // Jenkins reads its secrets as its own user; nobody else may.
    for (const char* file :
         {"/secrets/master.key", "/secrets/hudson.util.Secret",
          "/credentials.xml"}) {
      ::chmod((home + file).c_str(), 0600);
      (void)script_.Run("chown", {owner, home + file});
    }
    script_.ProcessRestart({"jenkins-server"});
  } else {
    WaitForInitialPassword();
  }
  term::Successln(seams_, {"Now open Jenkins UI:", p_.JenkinsURL});
}

void Installer::InstallAgent() {
  const std::string store_dir = Host(KeyStoreDir(p_));
  term::ExitOnError(seams_, util::MakeDirs(store_dir, 0755));
  term::ExitOnError(
      seams_, script_.Run("cp", {Host(kJavaDefaultTrustStore), store_dir}));
  const std::string cert = Host(CertFile(p_));
  struct stat st {};
  if (::stat(cert.c_str(), &st) == 0) {
    script_.SetEnv(kStorePasswordVariable, p_.KeyStorePassword);
    term::ExitOnError(
        seams_,
        script_.Run("keytool", {"-importcert", "-noprompt", "-keystore",
                                Host(TrustStoreFile(p_)), "-alias",
                                p_.Certificate.CommonName, "-file", cert,
                                "-storepass:env", kStorePasswordVariable}));
  }
  script_.ProcessRestart({"jenkins-swarm-client"});
}

void Installer::Install() {
  const Environ& environ = *seams_.environ;
  InstallBundle("ci-salt", p_.SaltbaseVersion,
                Setting(environ, CiSetting::kSaltSha1), Host("/srv"), 2);
  const bool master = p_.Role == kRoleMaster;
  if (master) {
    InstallBundle("jenkins-server", p_.JenkinsVersion,
                  Setting(environ, CiSetting::kJenkinsSha1),
                  Host("/srv/salt/jenkins-server/archive"), 1);
  }
  const nlohmann::json context = TemplateContext(p_);
  script_.Mkdir(Host("/srv/pillar"));
  (void)Write(Host("/srv/pillar/ci-params.sls"), context, kPillarTemplate);
  script_.Mkdir(Host("/etc/salt/minion.d"));
  (void)Write(Host("/etc/salt/minion.d/local.conf"), context,
              kLocalConfTemplate);
  (void)Write(Host("/etc/salt/minion.d/grains.conf"), context, kGrainsTemplate);
  script_.DeactivateDaemons();
  script_.InstallSaltMinion();
  script_.ActivateDaemons();
  script_.ProcessDisable("salt-minion");
  (void)script_.Run("salt-call", {"--local", "-l", "info", "state.highstate"});
  PlaceSSHKeys();
  if (!p_.Namespace.empty()) ConfigureUserFiles();
  if (master) {
    InstallMaster();
  } else {
    InstallAgent();
  }
}

}  // namespace quorin::ci

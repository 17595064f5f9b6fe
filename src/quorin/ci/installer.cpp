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
#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

// Both the wait between two looks for the password file and the divisor that turns the configured
// wait into a number of attempts, so changing it keeps the total wait roughly the same.
constexpr std::chrono::seconds kPasswordPause{2};

login::URLBase LoginBase(const URLBase& base) {
  return {base.scheme, base.base_addr};
}

}  // namespace

// The default pause blocks the thread for real. The password wait counts attempts rather than
// reading a clock, so replacing `sleep` changes how long it takes but not how many times it looks.
Installer::Installer(Seams& seams, const HostAccess& host,
                     DebianGeneric& script, InitParams params)
    : sleep([](std::chrono::seconds d) { std::this_thread::sleep_for(d); }),
      seams_(seams),
      host_(host),
      script_(script),
      p_(std::move(params)) {}

// Downloads, inspects and unpacks one archive; a failure at any step ends the run. `strip` is the
// number of leading path parts tar drops: with 2, a member `a/b/top.sls` lands as `into/top.sls`.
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
  // Judged from the listing before the target directory is made or tar runs, so a refused archive
  // leaves `into` as it was.
  Error refused = CheckMembers(members.value());
  if (refused) term::Fatalln(seams_, {archive + ": " + ErrorText(refused)});
  script_.Mkdir(into);
  // The archive's owners mean nothing on this host: what root unpacks is
  // root's.
  script_.RunStep("Unpacking " + file, "tar",
                  {"-xz", "--no-same-owner", "--no-same-permissions", "-C",
                   into, "-f", archive, "--strip", std::to_string(strip)});
}

// Opens the Jenkins user's home on first use and keeps it for later calls. The user has to exist
// by then, so the first call must come after the highstate has been applied.
sys::UserHome& Installer::JenkinsHome() {
  if (home_) return *home_;
  const std::string path = Host(SSHUserHomeDir(p_));
  std::optional<std::pair<uid_t, gid_t>> ids;
  // An unset lookup leaves `ids` empty and ends in the same message as an unknown user.
  if (host_.user_ids) ids = host_.user_ids(p_.SSHUser);
  if (!ids) {
    term::Fatalln(seams_, {"The user " + p_.SSHUser +
                           " does not exist on this host; the Salt states "
                           "create it. Check the highstate's output above"});
  }
  Result<sys::UserHome> home =
      sys::UserHome::Open(path, ids->first, ids->second);
  term::ExitOnError(seams_, home.error());
  home_ = std::make_unique<sys::UserHome>(std::move(home.value()));
  return *home_;
}

// Turns an absolute path into one relative to the Jenkins user's home, as WriteForJenkins expects.
// The slash added to the prefix matters: with home `/home/ci`, `/home/ci/.m2/x` becomes `.m2/x`,
// while `/home/ci2/x` does not match and comes back unchanged.
std::string Installer::InHome(const std::string& path) const {
  const std::string home = SSHUserHomeDir(p_) + "/";
  return path.rfind(home, 0) == 0 ? path.substr(home.size()) : path;
}

// Takes a path relative to the home and makes its parent directories first:
// `.jenkins/secrets/master.key` asks for `.jenkins/secrets` with mode 0700. A name without a slash
// goes straight into the home.
void Installer::WriteForJenkins(const std::string& relative,
                                const std::string& data, mode_t mode) {
  sys::UserHome& home = JenkinsHome();
  const size_t slash = relative.rfind('/');
  if (slash != std::string::npos) {
    term::ExitOnError(seams_, home.MakeDirs(relative.substr(0, slash), 0700));
  }
  term::ExitOnError(seams_, home.WriteFile(relative, data, mode));
}

// Rendering finishes before the write starts, so a template error ends the run without touching
// the file already there.
void Installer::RenderForJenkins(const std::string& relative,
                                 const nlohmann::json& context,
                                 const std::string& name) {
  Result<std::string> text = Render(context, name);
  if (!text.ok()) {
    term::Fatalln(seams_,
                  {"rendering " + name + " for " + JenkinsHome().path() + "/" +
                   relative + ": " + ErrorText(text.error())});
  }
  WriteForJenkins(relative, text.value(), 0600);
}

void Installer::PlaceSSHKeys() {
  // ssh refuses a private key that group or others can read; the public half may be open.
  WriteForJenkins(".ssh/id_rsa", p_.SSHPrivateKey, 0400);
  WriteForJenkins(".ssh/id_rsa.pub", p_.SSHPublicKey, 0644);
}

// Builds a file with a single login for the Jenkins user and makes its team address the current
// context.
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
  // Where quorin run as the Jenkins user looks for its login.
  Seams user = seams_;
  // Only the copy's home changes, so QuorinrcPath answers for the Jenkins user while the run's own
  // seams keep the operator's home. InHome then makes that answer relative again.
  user.home = SSHUserHomeDir(p_);
  WriteForJenkins(InHome(login::QuorinrcPath(user)), login::EncodeQuorinrc(rc),
                  0600);
}

void Installer::ConfigureUserFiles() {
  const nlohmann::json context = TemplateContext(p_);
  RenderForJenkins(".docker/config.json", context, kDockerTemplate);
  RenderForJenkins(".m2/settings.xml", context, kMavenTemplate);
  ConfigureQuorinAuth();
}

// Polls for the file Jenkins writes on its first start and prints its content. Neither a timeout
// nor an unreadable file ends the run: both are reported and the installation carries on.
void Installer::WaitForInitialPassword() {
  const std::string shown =
      SSHUserHomeDir(p_) + "/.jenkins/secrets/initialAdminPassword";
  // `path` is where this process reads the file; `shown` is the unmapped path printed for the
  // operator.
  const std::string path = Host(shown);
  const long wait_s = SettingInt(*seams_.environ, CiSetting::kPasswordWaitS);
  // Rounds up so the wait is not cut short: 5 seconds with a 2 second pause gives (5 + 2 - 1) / 2
  // = 3 attempts. A wait of 0 gives 0 attempts, which still looks once.
  const long attempts =
      (wait_s + kPasswordPause.count() - 1) / kPasswordPause.count();
  term::Println(seams_, {""});
  for (long failed = 0;; ++failed) {
    struct stat st {};
    // Only a missing file or directory is worth waiting for. Another stat error falls through to
    // the read, which reports it at once instead of using up the wait.
    const bool absent = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!absent) {
      Result<std::string> password = util::ReadFile(path);
      if (!password.ok()) {
        term::Printf(seams_, "\n");
        term::Errorln(seams_, {ErrorText(password.error())});
        return;
      }
      std::string bar;
      // Each failed look printed two characters, so this fills the rest of the bar: after 3
      // failures the first 3 marks are skipped. Once the failures reach the bar's length, nothing
      // is added.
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
    // Tested after the look, so the last pause is followed by one more look: 3 attempts mean 4
    // looks and 3 pauses.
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

// Sets up the certificate and key store before the first restart. With a namespace, it then writes
// the credentials and restarts again; without one, it shows the operator Jenkins' first-start
// password.
void Installer::InstallMaster() {
  // Agents trust the certificate an earlier run made: kept while it is
  // good, unless the operator asked for new ones.
  if (renew || !CertificateKept()) term::ExitOnError(seams_, ObtainCert());
  ConfigureMasterKeyStore();
  script_.ProcessRestart({"jenkins-server"});
  if (!p_.Namespace.empty()) {
    // Whatever Jenkins stored is sealed under its master key: a new one
    // would make every stored credential unreadable.
    sys::UserHome& home = JenkinsHome();
    // The two files are reused only as a pair. If either is missing, new credentials are made and
    // both are written anew.
    const bool existing = home.HasFile(".jenkins/secrets/master.key") &&
                          home.HasFile(".jenkins/secrets/hudson.util.Secret");
    // A placeholder error that both branches below overwrite.
    Result<JenkinsCredentials> files = MakeError("");
    if (existing && !renew) {
      Result<std::string> master = home.ReadFile(".jenkins/secrets/master.key");
      term::ExitOnError(seams_, master.error());
      Result<std::string> secret =
          home.ReadFile(".jenkins/secrets/hudson.util.Secret");
      term::ExitOnError(seams_, secret.error());
      // Builds the credentials under the keys already on disk, so what Jenkins stored earlier
      // stays readable.
      files = CredentialsUnder(p_, master.value(), secret.value());
      if (!files.ok()) {
        term::Fatalln(seams_, {home.path() + "/.jenkins/secrets: " +
                               ErrorText(files.error()) +
                               ". Run again with --renew to replace both "
                               "(credentials Jenkins stored become "
                               "unreadable)"});
      }
    } else {
      files = NewCredentials(p_);
    }
    term::ExitOnError(seams_, files.error());
    // Jenkins reads its secrets as its own user; nobody else may.
    WriteForJenkins(".jenkins/secrets/master.key", files->master_key, 0600);
    WriteForJenkins(".jenkins/secrets/hudson.util.Secret",
                    files->hudson_util_secret, 0600);
    WriteForJenkins(".jenkins/credentials.xml", files->credentials_xml, 0600);
    // The restart above came before these files were written; this one makes Jenkins load them.
    script_.ProcessRestart({"jenkins-server"});
  } else {
    WaitForInitialPassword();
  }
  term::Successln(seams_, {"Now open Jenkins UI:", p_.JenkinsURL});
}

// Prepares a copy of Java's trust store, adds the server's certificate if there is one, and hands
// the result to the Jenkins user before restarting the agent.
void Installer::InstallAgent() {
  // Built in the run's own folder, then placed in the Jenkins user's home.
  const std::string store = script_.WorkingDir() + "/cacerts";
  script_.RunStep("Copying the Java trust store", "cp",
                  {Host(kJavaDefaultTrustStore), store});
  // keytool reads the password from this variable, which keeps it off the command line, where
  // other users could see it in the process list. It must be set before both keytool steps.
  script_.SetEnv(kStorePasswordVariable, p_.KeyStorePassword);
  if (p_.KeyStorePassword != kJavaTrustStorePassword) {
    // The copy keeps the runtime's own password until told otherwise.
    script_.RunStep(
        "Setting the trust store's password", "keytool",
        {"-storepasswd", "-keystore", store, "-storepass",
         kJavaTrustStorePassword, "-new:env", kStorePasswordVariable});
  }
  const std::string cert = Host(CertFile(p_));
  struct stat st {};
  // Without a certificate file the import is skipped and the agent gets the copied trust store as
  // it stands. The import opens the store with the configured password, so the password change has
  // to come first.
  if (::stat(cert.c_str(), &st) == 0) {
    script_.RunStep("Importing the Jenkins server's certificate", "keytool",
                    {"-importcert", "-noprompt", "-keystore", store, "-alias",
                     p_.Certificate.CommonName, "-file", cert, "-storepass:env",
                     kStorePasswordVariable});
  }
  // Read back and written through the user's home rather than copied there by a command, so it
  // gets the same directory handling and a 0600 mode.
  Result<std::string> bytes = util::ReadFile(store);
  term::ExitOnError(seams_, bytes.error());
  WriteForJenkins(InHome(TrustStoreFile(p_)), bytes.value(), 0600);
  script_.ProcessRestart({"jenkins-swarm-client"});
}

// Runs the installation in dependency order: Salt states, pillar and minion configuration must be
// on disk before the highstate, and the Jenkins user's files can only follow it.
void Installer::Install() {
  // What root writes for the host is for everybody to read and for root
  // alone to change, whatever mask the operator's shell had.
  ::umask(022);
  const Environ& environ = *seams_.environ;
  InstallBundle("ci-salt", p_.SaltbaseVersion,
                Setting(environ, CiSetting::kSaltSha1), Host("/srv"), 2);
  const bool master = p_.Role == kRoleMaster;
  if (master) {
    // Goes inside the tree the first bundle unpacked under `/srv`, so that bundle comes first; an
    // agent does not need it.
    InstallBundle("jenkins-server", p_.JenkinsVersion,
                  Setting(environ, CiSetting::kJenkinsSha1),
                  Host("/srv/salt/jenkins-server/archive"), 1);
  }
  const nlohmann::json context = TemplateContext(p_);
  script_.Mkdir(Host("/srv/pillar"));
  term::ExitOnError(seams_, Write(Host("/srv/pillar/ci-params.sls"), context,
                                  kPillarTemplate));
  // Without a top file the pillar is never read.
  term::ExitOnError(
      seams_, util::WriteFileAtomic(Host("/srv/pillar/top.sls"),
                                    "base:\n  '*':\n    - ci-params\n", 0644));
  script_.Mkdir(Host("/etc/salt/minion.d"));
  term::ExitOnError(seams_, Write(Host("/etc/salt/minion.d/local.conf"),
                                  context, kLocalConfTemplate));
  term::ExitOnError(seams_, Write(Host("/etc/salt/minion.d/grains.conf"),
                                  context, kGrainsTemplate));
  script_.DeactivateDaemons();
  script_.InstallSaltMinion();
  script_.ActivateDaemons();
  script_.ProcessDisable("salt-minion");
  // `--local` applies the states from this host's own files without a Salt master, so the minion
  // daemon can stay disabled.
  script_.RunStep("Applying the Salt states (salt-call state.highstate)",
                  "salt-call", {"--local", "-l", "info", "state.highstate"});
  PlaceSSHKeys();
  // Without a namespace there is no team to log in to, so these files are left out; the SSH keys
  // are placed either way.
  if (!p_.Namespace.empty()) ConfigureUserFiles();
  if (master) {
    InstallMaster();
  } else {
    InstallAgent();
  }
}

}  // namespace quorin::ci

#pragma once

// The installer's named host actions. LinuxGeneric holds the file and
// process actions; DebianGeneric adds packages, repositories and services
// through apt, update-rc.d and the SaltStack repositories. Every external
// command goes through the echoing CommandRunner. The fatal actions print
// the error and end the process with exit status 1.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "quorin/ci/command_runner.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

struct DebianRepo {
  std::string Listing;
  std::string Deb;
  std::string DebSrc;
  std::string GPGKeyURL;
  // The fingerprints (a setting) every primary key fetched from GPGKeyURL
  // must have before apt is told to trust it.
  std::string GPGKeyFingerprints;
  // The variable that sets them, named when a key is refused.
  std::string PinSetting;
};

// Where an accepted signing key is kept for apt's signed-by:
// /etc/apt/keyrings/<listing file's name without .list>.gpg.
std::string KeyringPath(const DebianRepo& repo);
// "deb http://…" → "deb [signed-by=<keyring>] http://…".
std::string WithSignedBy(const std::string& line, const std::string& keyring);

// The repository table, keyed as in DefaultSaltstackVersion.
std::map<std::string, DebianRepo> DebianRepos(const Environ& environ);
// "debian" and "ubuntu" to their default Salt repository key.
std::string DefaultSaltstackVersion(const std::string& os);

inline constexpr const char* kAppDir = "/tmp/app";
inline constexpr const char* kPolicyRcd = "/usr/sbin/policy-rc.d";

class LinuxGeneric {
 public:
  // `root` prefixes the fixed host paths (/tmp/app, /etc/init,
  // /usr/sbin/policy-rc.d); empty on a real host.
  LinuxGeneric(Seams& seams, HostExec& exec, std::ostream& log,
               std::string root = "");
  virtual ~LinuxGeneric() = default;

  void Init(const std::string& working_dir);
  const std::string& AppDir() const { return app_dir_; }
  const std::string& WorkingDir() const { return working_dir_; }
  CommandRunner& Raw() { return *runner_; }

  Error Run(const std::string& program, const std::vector<std::string>& args);
  std::string CmdOut(const std::string& fallback, const std::string& program,
                     const std::vector<std::string>& args);
  void SetEnv(const std::string& name, const std::string& value);
  void Mkdir(const std::string& path);
  void Chmod(const std::string& path, mode_t mode);
  void Symlink(const std::string& target, const std::string& link);
  void ChownRecurse(const std::string& path, const std::string& user);
  void ChgrpRecurse(const std::string& path, const std::string& group);
  bool UserExists(const std::string& user);
  bool ProcessExists(const std::string& name);
  void ProcessStart(const std::vector<std::string>& names);
  void ProcessRestart(const std::vector<std::string>& names);
  void AddLine(const std::string& file, const std::string& line);
  void UncommentLine(const std::string& file, const std::string& pattern);
  void CheckPathExists(const std::string& path);
  std::string ReadAsBase64(const std::string& path);
  void WriteBase64String(const std::string& path, const std::string& text);
  Error WriteString(const std::string& path, const std::string& data);
  Error WriteBytes(const std::string& path, const std::string& data);
  virtual void DeactivateDaemons() {}
  virtual void ActivateDaemons() {}

 protected:
  [[noreturn]] void Fatal(const std::string& message);
  std::string Host(const std::string& path) const { return root_ + path; }

  Seams& seams_;
  HostExec& exec_;
  std::ostream& log_;
  std::string root_;
  std::string app_dir_;
  std::string working_dir_;
  std::unique_ptr<CommandRunner> runner_;
};

class DebianGeneric : public LinuxGeneric {
 public:
  using LinuxGeneric::LinuxGeneric;

  void ProcessEnable(const std::string& name);
  void ProcessDisable(const std::string& name);
  void DeactivateDaemons() override;
  void ActivateDaemons() override;
  void AddPPA(const std::vector<std::string>& names);
  void AddRepo(const DebianRepo& repo);
  void UpdateRepos();
  void UpgradePkgs();
  void InstallPkgDeps();
  void InstallPkgs(const std::vector<std::string>& packages);
  void InstallSaltMaster(const std::vector<std::string>& repo_keys = {});
  void InstallSaltMinion(const std::vector<std::string>& repo_keys = {});

 private:
  DebianRepo ChooseSaltRepo(const std::vector<std::string>& keys);
  // Fetches the repository's signing key, checks it against the pinned
  // fingerprints and writes it to KeyringPath; fatal on any failure.
  void InstallSigningKey(const DebianRepo& repo);
};

}  // namespace quorin::ci

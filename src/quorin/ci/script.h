#pragma once

// The installer's named host actions. LinuxGeneric holds the file and
// process actions; DebianGeneric adds packages, repositories and services
// through apt, update-rc.d and the SaltStack repositories. Every external
// command is echoed, then run through the HostExec seam (on the real host,
// the program's one process runner). The fatal actions print the error and
// end the process with exit status 1.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorin/sys/interrupts.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

inline constexpr const char* kEchoMarker = "+";

// One host command. Values that must not be shown (key-store passwords,
// tokens) reach it only through `env` or `input`, never its arguments.
struct HostCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to the process's
  std::string dir;                         // empty: the current one
  std::string input;                       // standard input
  bool capture = false;  // standard output captured instead of shown
};

struct HostResult {
  Error error;  // could not start, failed, or ran out of time
  std::string out;
};

// Runs commands on the host. The real one shows their output as it comes;
// tests record the calls.
class HostExec {
 public:
  virtual ~HostExec() = default;
  virtual HostResult Execute(const HostCommand& command) = 0;
};

// The real host: the program's process runner, each command bounded by
// `limit`.
std::unique_ptr<HostExec> NewSystemHostExec(
    std::chrono::milliseconds limit = std::chrono::hours(1));

// "<marker> <words>".
std::string EchoLine(const std::vector<std::string>& argv);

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

inline constexpr const char* kPolicyRcd = "/usr/sbin/policy-rc.d";

class LinuxGeneric {
 public:
  // `root` prefixes the fixed host paths (/etc/init,
  // /usr/sbin/policy-rc.d); empty on a real host.
  LinuxGeneric(Seams& seams, HostExec& exec, std::ostream& log,
               std::string root = "");
  virtual ~LinuxGeneric() = default;

  virtual void Init(const std::string& working_dir);
  const std::string& AppDir() const { return app_dir_; }
  const std::string& WorkingDir() const { return working_dir_; }

  Error Run(const std::string& program, const std::vector<std::string>& args);
  // Runs one step of the installation; its failure ends the run with a
  // message naming `step` and the program's exit status.
  void RunStep(const std::string& step, const std::string& program,
               const std::vector<std::string>& args);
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
  std::map<std::string, std::string> env_;

 private:
  HostResult Execute(HostCommand command);
};

class DebianGeneric : public LinuxGeneric {
 public:
  using LinuxGeneric::LinuxGeneric;
  ~DebianGeneric() override;

  // Also removes the policy-rc.d a killed run left.
  void Init(const std::string& working_dir) override;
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

  // Set while our policy-rc.d is in place: it goes with this object, or
  // with the process when a signal ends it.
  bool policy_written_ = false;
  std::unique_ptr<sys::RemovedOnSignal> policy_guard_;
};

}  // namespace quorin::ci

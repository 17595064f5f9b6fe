/*
 * Carries out an installation's steps on a Linux host: it runs commands, edits files, adds apt
 * repositories with pinned signing keys and installs Salt packages. Commands go through Execute,
 * which logs them, adds the stored environment and working folder and hands them to a HostExec;
 * the system one spawns a process with a time limit. Init must come first, since it sets the
 * working folder the commands run in. Failures of required steps end the run through Fatal, while
 * Run, CmdOut and the plain writers leave the decision to the caller. DeactivateDaemons and
 * ActivateDaemons form a pair around package installation and share the policy_written_ flag.
 */
#include "quorin/ci/script.h"

#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "quorin/ci/ci_settings.h"
#include "quorin/ci/openpgp_key.h"
#include "quorin/sys/spawn_extras.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

// Absolute paths, so the choice of program does not depend on PATH.
constexpr const char* kApt = "/usr/bin/apt-get";
constexpr const char* kSystemctl = "/bin/systemctl";
constexpr const char* kUpdateRcd = "/usr/sbin/update-rc.d";
constexpr const char* kService = "/usr/sbin/service";
// Fetching a signing key waits on the network: bounded.
constexpr std::chrono::milliseconds kKeyConnectTimeout{15000};
constexpr std::chrono::milliseconds kKeyTimeout{60000};

// Debian's policy-rc.d convention reads exit status 101 as "action forbidden", so package scripts
// do not start their services. Init recognises a leftover file by comparing it with this exact
// text; after a change here, files written with the old text would no longer be removed.
constexpr const char* kPolicyScript =
    "#!/bin/sh\necho \"Salt shall not start.\" >&2\nexit 101\n";

// Reads errno when called, so it has to come right after the call that failed.
std::string Errno() { return std::strerror(errno); }

// Follows symbolic links, so a link to nothing counts as absent, as does a path that cannot be
// examined.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes `data` with `mode`, creating or truncating in place.
Error WritePlain(const std::string& path, const std::string& data,
                 mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return MakeError("open " + path + ": " + Errno());
  ::fchmod(::fileno(f), mode);
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose writes out what is still buffered, so a full disk may show up only here. It runs even
  // after a failed fwrite, to release the handle.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return MakeError("write " + path + ": " + Errno());
  return nullptr;
}

// Removes the lines of `file` that, trimmed, equal `line`; a missing file
// has none. The rest is kept byte for byte, with the file's mode.
Error DropLine(const std::string& file, const std::string& line) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  Result<std::string> text = util::ReadFile(file);
  if (!text.ok()) return text.error();
  std::string kept;
  bool dropped = false;
  size_t begin = 0;
  const std::string& content = text.value();
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    // The piece includes its newline, so that kept lines are copied unchanged. A last line without
    // a newline ends at the end of the content.
    end = end == std::string::npos ? content.size() : end + 1;
    const std::string piece = content.substr(begin, end - begin);
    if (util::TrimSpace(piece) == line) {
      dropped = true;
    } else {
      kept += piece;
    }
    begin = end;
  }
  // Without a match the file is not rewritten at all.
  if (!dropped) return nullptr;
  // The mask removes the file type from st_mode and leaves the permission bits.
  return util::WriteFileAtomic(file, kept, st.st_mode & 07777);
}

}  // namespace

// Builds the table anew from the settings, so a changed host or fingerprint takes effect on the
// next call. The Salt entries share one listing file, and therefore one keyring path, and one set
// of pinned fingerprints. The name of the fingerprint setting travels along for use in the error
// message.
std::map<std::string, DebianRepo> DebianRepos(const Environ& environ) {
  const std::string salt = Setting(environ, CiSetting::kSaltstackRepoHost);
  const std::string google = Setting(environ, CiSetting::kGoogleAptHost);
  const std::string list = "/etc/apt/sources.list.d/saltstack.list";
  const std::string salt_pins =
      Setting(environ, CiSetting::kSaltstackKeyFingerprints);
  // The key's path is passed separately because it need not lie below the repository's own: the
  // 14.04 entry takes its key from "latest".
  auto salt_repo = [&](const std::string& path, const std::string& suite,
                       const std::string& key_path) {
    return DebianRepo{
        list,      "deb http://" + salt + path + " " + suite + " main",
        "",        "https://" + salt + key_path,
        salt_pins, SettingVariable(CiSetting::kSaltstackKeyFingerprints)};
  };
  return {
      {"saltstack-2016.11.1-debian-8",
       salt_repo(
           "/apt/debian/8/amd64/archive/2016.11.1", "jessie",
           "/apt/debian/8/amd64/archive/2016.11.1/SALTSTACK-GPG-KEY.pub")},
      {"saltstack-2015.8.8-debian-8",
       salt_repo("/apt/debian/8/amd64/archive/2015.8.8", "jessie",
                 "/apt/debian/8/amd64/archive/2015.8.8/SALTSTACK-GPG-KEY.pub")},
      {"saltstack-2016.11.1-ubuntu-16.04",
       salt_repo("/apt/ubuntu/16.04/amd64/archive/2016.11.1", "xenial",
                 "/apt/ubuntu/16.04/amd64/archive/2016.11.1/"
                 "SALTSTACK-GPG-KEY.pub")},
      {"saltstack-2015.8-ubuntu-14.04",
       salt_repo("/apt/ubuntu/14.04/amd64/2015.8", "trusty",
                 "/apt/ubuntu/14.04/amd64/latest/SALTSTACK-GPG-KEY.pub")},
      {"gcsfuse",
       {"/etc/apt/sources.list.d/gcsfuse.list",
        "deb http://" + google + "/apt gcsfuse-jessie main", "",
        "https://" + google + "/apt/doc/apt-key.gpg",
        Setting(environ, CiSetting::kGoogleAptKeyFingerprints),
        SettingVariable(CiSetting::kGoogleAptKeyFingerprints)}},
  };
}

// Derives the keyring's name from the listing file: /etc/apt/sources.list.d/gcsfuse.list gives
// /etc/apt/keyrings/gcsfuse.gpg. Without a slash, rfind gives npos, and adding 1 wraps to 0, so
// the whole name is used. A name that is just ".list" keeps its suffix, since removing it would
// leave nothing.
std::string KeyringPath(const DebianRepo& repo) {
  std::string name = repo.Listing.substr(repo.Listing.rfind('/') + 1);
  const std::string suffix = ".list";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return "/etc/apt/keyrings/" + name + ".gpg";
}

std::string WithSignedBy(const std::string& line, const std::string& keyring) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return line;
  const std::string option = "signed-by=" + keyring;
  // "deb [arch=amd64] http://…" keeps its options.
  if (line.compare(space + 1, 1, "[") == 0) {
    // The cut falls just after the bracket, so "deb [arch=amd64] …" becomes "deb [signed-by=K
    // arch=amd64] …".
    return line.substr(0, space + 2) + option + " " + line.substr(space + 2);
  }
  return line.substr(0, space + 1) + "[" + option + "] " +
         line.substr(space + 1);
}

// The names returned here must stay keys of DebianRepos, because ChooseSaltRepo looks them up
// there. Other systems get an empty string.
std::string DefaultSaltstackVersion(const std::string& os) {
  if (os == "debian") return "saltstack-2016.11.1-debian-8";
  if (os == "ubuntu") return "saltstack-2016.11.1-ubuntu-16.04";
  return "";
}

namespace {

class SystemHostExec final : public HostExec {
 public:
  explicit SystemHostExec(std::chrono::milliseconds limit) : limit_(limit) {}

  HostResult Execute(const HostCommand& command) override {
    ProcessRequest request;
    request.argv = command.argv;
    request.dir = command.dir;
    request.input = command.input;
    request.timeout = limit_;
    sys::SpawnExtras extras;
    extras.env = command.env;
    // A step's own output is the operator's view of it; a captured one is
    // read by the installer.
    extras.inherit_output = !command.capture;
    ProcessResult r = sys::RunSpawned(request, extras);
    HostResult out;
    // front() on an empty vector is undefined, so an empty command is reported with an empty name.
    const std::string program =
        command.argv.empty() ? std::string() : command.argv.front();
    // The order picks the most telling cause: a failure to run the program first, then the time
    // limit, and the exit status only when neither applies.
    if (r.error) {
      out.error = r.error;
    } else if (r.timed_out) {
      out.error =
          MakeError(program + ": still running after " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(limit_)
                            .count()) +
                    " seconds; it was stopped");
    } else if (r.status != 0) {
      out.error =
          MakeError(program + ": exit status " + std::to_string(r.status));
    }
    // The output is passed on even when the command failed.
    out.out = std::move(r.out);
    return out;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<HostExec> NewSystemHostExec(std::chrono::milliseconds limit) {
  return std::make_unique<SystemHostExec>(limit);
}

// Joined with plain spaces and no quoting, so the line is meant for reading: an argument that
// contains a space looks like two.
std::string EchoLine(const std::vector<std::string>& argv) {
  return std::string(kEchoMarker) + " " + util::Join(argv, " ");
}

// ---------------------------------------------------------- LinuxGeneric

LinuxGeneric::LinuxGeneric(Seams& seams, HostExec& exec, std::ostream& log,
                           std::string root)
    : seams_(seams), exec_(exec), log_(log), root_(std::move(root)) {}

// Callers go on to use a result right after this call, as AddLine does with the text it read, so
// they count on Exit not returning.
void LinuxGeneric::Fatal(const std::string& message) {
  term::Errorln(seams_, {message});
  seams_.exiter->Exit(kExitFailure);
}

void LinuxGeneric::Init(const std::string& working_dir) {
  // Commands run there; a missing folder would fail each of them with an
  // error that points at the program instead.
  Error err = util::MakeDirs(working_dir, 0700);
  if (err) Fatal(ErrorText(err));
  working_dir_ = working_dir;
  // Downloads are checked, then unpacked by root: only root may change them
  // in between, so they go below the run's own folder, never to a fixed
  // name in /tmp that any user can create first.
  app_dir_ = working_dir + "/app";
  // An existing folder is accepted so that a second run can use the same working folder; the check
  // below then decides whether it is fit for use.
  if (::mkdir(app_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    Fatal("mkdir " + app_dir_ + ": " + Errno());
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused. The owner
  // must be the effective user, and group and others may have no rights: 0700 passes, while 0755
  // leaves 055 under the mask and fails.
  if (::lstat(app_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    Fatal(app_dir_ + " is not a folder only this user can change");
  }
}

// For commands the installation cannot go on without: an error ends the run with the step's name
// in the message. Use Run where the caller can deal with a failure.
void LinuxGeneric::RunStep(const std::string& step, const std::string& program,
                           const std::vector<std::string>& args) {
  Error err = Run(program, args);
  if (err) {
    Fatal(step + " failed: " + ErrorText(err) +
          ". The installation stopped there; fix the cause and run the "
          "command again");
  }
}

// Works on its own copy of the command and overwrites its environment and folder, so values a
// caller put there have no effect. The log is flushed first, because an uncaptured command writes
// straight to the inherited output and could otherwise appear ahead of its own echo.
HostResult LinuxGeneric::Execute(HostCommand command) {
  log_ << EchoLine(command.argv) << "\n" << std::flush;
  command.env = env_;
  command.dir = working_dir_;
  return exec_.Execute(command);
}

Error LinuxGeneric::Run(const std::string& program,
                        const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The output is not captured, so the operator sees it directly and only the error comes back.
  return Execute({argv, {}, {}, {}, false}).error;
}

// The fallback is returned both when the command fails and when it prints nothing but white space.
// The RESULT line shows the value before the fallback is applied, so it is empty in those cases.
std::string LinuxGeneric::CmdOut(const std::string& fallback,
                                 const std::string& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  HostResult r = Execute({argv, {}, {}, {}, true});
  const std::string value = r.error ? "" : util::TrimSpace(r.out);
  log_ << "RESULT=" << value << "\n";
  return value.empty() ? fallback : value;
}

// Affects commands started later through Execute; the installer's own process environment is not
// changed.
void LinuxGeneric::SetEnv(const std::string& name, const std::string& value) {
  env_[name] = value;
}

void LinuxGeneric::Mkdir(const std::string& path) {
  Error err = util::MakeDirs(path, 0755);
  if (err) Fatal(ErrorText(err));
}

void LinuxGeneric::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) Fatal("chmod " + path + ": " + Errno());
}

void LinuxGeneric::Symlink(const std::string& target, const std::string& link) {
  // With -f an existing link is replaced, so repeating the step does not fail.
  Error err = Run("ln", {"-sf", target, link});
  if (err) Fatal(ErrorText(err));
}

void LinuxGeneric::ChownRecurse(const std::string& path,
                                const std::string& user) {
  Error err = Run("chown", {"-R", user, path});
  if (err) Fatal(ErrorText(err));
}

void LinuxGeneric::ChgrpRecurse(const std::string& path,
                                const std::string& group) {
  Error err = Run("chgrp", {"-R", group, path});
  if (err) Fatal(ErrorText(err));
}

// id exits with an error for an unknown user. A failure to run id at all also reads as "no such
// user".
bool LinuxGeneric::UserExists(const std::string& user) {
  return Run("id", {"-u", user}) == nullptr;
}

// Asks which whether a program of this name is on the PATH, not whether it is running. The output
// is captured, so the path found does not reach the operator's screen.
bool LinuxGeneric::ProcessExists(const std::string& name) {
  HostResult r = Execute({{"which", name}, {}, {}, {}, true});
  return !r.error && !util::TrimSpace(r.out).empty();
}

void LinuxGeneric::ProcessStart(const std::vector<std::string>& names) {
  std::vector<std::string> args{"start"};
  args.insert(args.end(), names.begin(), names.end());
  RunStep("Starting " + util::Join(names, ", "), kSystemctl, args);
}

void LinuxGeneric::ProcessRestart(const std::vector<std::string>& names) {
  std::vector<std::string> args{"restart"};
  args.insert(args.end(), names.begin(), names.end());
  RunStep("Restarting " + util::Join(names, ", "), kSystemctl, args);
}

// Can be repeated: nothing is written if the line is already there. Existing lines are trimmed
// before the comparison, so the line passed in must have no white space around it, or it would not
// be recognised next time.
void LinuxGeneric::AddLine(const std::string& file, const std::string& line) {
  std::string content;
  if (Exists(file)) {
    Result<std::string> text = util::ReadFile(file);
    if (!text.ok()) Fatal(ErrorText(text.error()));
    content = text.value();
  }
  for (const std::string& existing : util::Split(content, '\n')) {
    if (util::TrimSpace(existing) == line) return;
  }
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (f == nullptr) Fatal("open " + file + ": " + Errno());
  // A file that is new or was empty gets mode 0600; one with content keeps the mode it has.
  if (content.empty()) ::fchmod(::fileno(f), 0600);
  const std::string text = line + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) Fatal("write " + file + ": " + Errno());
}

// Removes the whole of every line in which the extended regular expression matches anywhere, then
// rewrites the file with mode 0600.
void LinuxGeneric::UncommentLine(const std::string& file,
                                 const std::string& pattern) {
  Result<std::string> text = util::ReadFile(file);
  if (!text.ok()) Fatal(ErrorText(text.error()));
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    Fatal("bad pattern " + pattern);
  }
  std::string kept;
  std::vector<std::string> lines = util::Split(text.value(), '\n');
  // A final newline leaves an empty last element after the split. Since the loop adds a newline to
  // each kept line, keeping that element would add a blank line on every call.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const std::string& l : lines) {
    // regexec returns 0 for a match, so non-zero means the line stays.
    if (::regexec(&re, l.c_str(), 0, nullptr, 0) != 0) kept += l + "\n";
  }
  ::regfree(&re);
  Error err = WritePlain(file, kept, 0600);
  if (err) Fatal(ErrorText(err));
}

void LinuxGeneric::CheckPathExists(const std::string& path) {
  if (!Exists(path)) Fatal(path + " not found");
}

// A file that cannot be read gives the same empty string as an empty file; the run is not stopped.
std::string LinuxGeneric::ReadAsBase64(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? util::Base64Encode(text.value()) : "";
}

void LinuxGeneric::WriteBase64String(const std::string& path,
                                     const std::string& text) {
  // Decoded before the file is opened, because WritePlain truncates in place and bad input would
  // otherwise cost the old content.
  std::optional<std::string> bytes = util::Base64Decode(text);
  if (!bytes.has_value()) Fatal("illegal base64 data for " + path);
  Error err = WritePlain(path, *bytes, 0600);
  if (err) Fatal(ErrorText(err));
}

// Returns the error instead of ending the run, unlike WriteBase64String, so the caller has to look
// at it.
Error LinuxGeneric::WriteString(const std::string& path,
                                const std::string& data) {
  return WritePlain(path, data, 0600);
}

Error LinuxGeneric::WriteBytes(const std::string& path,
                               const std::string& data) {
  return WritePlain(path, data, 0600);
}

// --------------------------------------------------------- DebianGeneric

void DebianGeneric::ProcessEnable(const std::string& name) {
  ::unlink(Host("/etc/init/" + name + ".override").c_str());
  // Comes after the override file is removed: with "manual" in it, Upstart would still not start
  // the job by itself.
  RunStep("Enabling " + name, kUpdateRcd, {name, "enable"});
}

void DebianGeneric::ProcessDisable(const std::string& name) {
  const std::string override_file = Host("/etc/init/" + name + ".override");
  // An override that is already there is left with its content.
  if (!Exists(override_file)) {
    util::MakeDirs(util::DirName(override_file), 0755);
    WritePlain(override_file, "manual", 0600);
  }
  RunStep("Disabling " + name, kUpdateRcd, {name, "disable"});
  // Disabling only concerns later boots, so the running service is stopped separately.
  RunStep("Stopping " + name, kService, {name, "stop"});
}

DebianGeneric::~DebianGeneric() {
  // Left behind, it would keep every service on the host from starting.
  if (policy_written_) ::unlink(Host(kPolicyRcd).c_str());
}

void DebianGeneric::Init(const std::string& working_dir) {
  LinuxGeneric::Init(working_dir);
  // One a killed run left; an administrator's own is not ours to remove.
  const std::string path = Host(kPolicyRcd);
  Result<std::string> existing = util::ReadFile(path);
  // The removal is part of the condition: unlink is tried only if the content equals the script
  // exactly, and the run stops only if that removal fails.
  if (existing.ok() && existing.value() == kPolicyScript &&
      ::unlink(path.c_str()) != 0) {
    Fatal("remove " + path + ", left by an earlier run: " + Errno());
  }
}

void DebianGeneric::DeactivateDaemons() {
  const std::string path = Host(kPolicyRcd);
  struct stat st {};
  // lstat also sees a symbolic link that points nowhere, so such a link is respected too.
  // policy_written_ stays false on this path, which keeps ActivateDaemons and the destructor from
  // removing the file.
  if (::lstat(path.c_str(), &st) == 0) {
    // The administrator's policy stays in force, and in place.
    log_ << path << " exists already; it is left as it is\n";
    return;
  }
  util::MakeDirs(util::DirName(path), 0755);
  // The flag and the signal guard are set before the write, so that a run interrupted halfway
  // through it still removes the partial file.
  policy_written_ = true;
  policy_guard_ = std::make_unique<sys::RemovedOnSignal>(path);
  // The mode must include the execute bit, since the policy file is run as a program.
  Error err = WritePlain(path, kPolicyScript, 0755);
  if (err) Fatal(ErrorText(err));
}

void DebianGeneric::ActivateDaemons() {
  if (!policy_written_) return;
  const std::string path = Host(kPolicyRcd);
  // A file that has already gone is as good as removed. The flag and the guard are cleared only
  // afterwards, so a signal before that point still triggers the removal.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Fatal("remove " + path + ": " + Errno());
  }
  policy_written_ = false;
  policy_guard_.reset();
}

void DebianGeneric::AddPPA(const std::vector<std::string>& names) {
  std::vector<std::string> args{"-y"};
  args.insert(args.end(), names.begin(), names.end());
  RunStep("Adding the package archive " + util::Join(names, " "),
          "/usr/bin/add-apt-repository", args);
  UpdateRepos();
}

// Fetches, parses and checks the key before anything is written, so a failure in those stages
// leaves an existing keyring as it was.
void DebianGeneric::InstallSigningKey(const DebianRepo& repo) {
  log_ << "Fetching the signing key " << repo.GPGKeyURL << "\n";
  HttpRequest request;
  request.url = repo.GPGKeyURL;
  request.connect_timeout = kKeyConnectTimeout;
  request.timeout = kKeyTimeout;
  HttpResponse response = seams_.http->Send(request);
  if (response.error) {
    Fatal("fetching the signing key " + repo.GPGKeyURL + ": " +
          ErrorText(response.error));
  }
  // Any other status is refused here, so that an error page is not handed to the key parser.
  if (response.status != 200) {
    Fatal("GET " + repo.GPGKeyURL + " answered HTTP " +
          std::to_string(response.status));
  }
  Result<OpenPgpKeyring> keys = ReadOpenPgpKeys(response.body);
  if (!keys.ok()) {
    Fatal("the signing key from " + repo.GPGKeyURL + ": " +
          ErrorText(keys.error()) + "; apt was not told to trust it");
  }
  // The keys are compared with the repository's pinned fingerprints, and a refusal names the
  // setting that holds them, so the operator knows where a changed key has to be entered.
  Error refused = CheckPinnedKeys(
      keys.value(), ParsePinnedFingerprints(repo.GPGKeyFingerprints),
      repo.GPGKeyURL);
  if (refused) {
    Fatal(ErrorText(refused) + " (the pinned fingerprints are set by " +
          repo.PinSetting + ")");
  }
  const std::string keyring = Host(KeyringPath(repo));
  Error err = util::MakeDirs(util::DirName(keyring), 0755);
  // apt reads the keyring as its unprivileged _apt user.
  if (!err) err = util::WriteFileAtomic(keyring, keys.value().binary, 0644);
  if (err) Fatal(ErrorText(err));
}

// The order matters: the key is installed first, then old unsigned lines are dropped, then the
// signed ones are added, and the package lists are updated last, when apt can find the keyring. A
// repository without a key URL gets its lines as they are.
void DebianGeneric::AddRepo(const DebianRepo& repo) {
  std::string deb = repo.Deb;
  std::string deb_src = repo.DebSrc;
  if (!repo.GPGKeyURL.empty()) {
    // The key is trusted for this repository's lines only, not system-wide
    // as apt-key would.
    InstallSigningKey(repo);
    // The same line without signed-by, as installations that trusted the
    // key through apt-key wrote it, would make apt refuse the listing
    // (conflicting Signed-By values).
    for (const std::string* unsigned_line : {&repo.Deb, &repo.DebSrc}) {
      // An empty entry means the repository has no such line; passed on, it would match the
      // listing's blank lines and remove them.
      if (unsigned_line->empty()) continue;
      Error err = DropLine(Host(repo.Listing), *unsigned_line);
      if (err) Fatal(ErrorText(err));
    }
    if (!deb.empty()) deb = WithSignedBy(deb, KeyringPath(repo));
    if (!deb_src.empty()) deb_src = WithSignedBy(deb_src, KeyringPath(repo));
  }
  // AddLine skips a line that is already present, so adding the same repository again does not
  // duplicate it.
  if (!deb.empty()) AddLine(Host(repo.Listing), deb);
  if (!deb_src.empty()) AddLine(Host(repo.Listing), deb_src);
  UpdateRepos();
}

void DebianGeneric::UpdateRepos() {
  RunStep("Updating the package lists", kApt, {"update"});
}
void DebianGeneric::UpgradePkgs() {
  RunStep("Upgrading the packages", kApt, {"upgrade", "-y"});
}
void DebianGeneric::InstallPkgDeps() {
  // Without package names, -f makes apt-get repair unmet dependencies of what is already
  // installed.
  RunStep("Installing missing dependencies", kApt, {"install", "-f", "-y"});
}

void DebianGeneric::InstallPkgs(const std::vector<std::string>& packages) {
  std::vector<std::string> args{"install", "-y"};
  args.insert(args.end(), packages.begin(), packages.end());
  RunStep("Installing " + util::Join(packages, ", "), kApt, args);
}

// The first key wins and further ones are only logged; with none, the Debian default is used. An
// unknown key gives an empty repository, for which AddRepo adds no key or line and just updates
// the package lists.
DebianRepo DebianGeneric::ChooseSaltRepo(const std::vector<std::string>& keys) {
  std::string key = DefaultSaltstackVersion("debian");
  if (!keys.empty()) key = keys.front();
  if (keys.size() > 1) {
    log_ << "Found more than 1 argument when expected 1 ["
         << util::Join(keys, " ") << "]\n";
  }
  const auto repos = DebianRepos(*seams_.environ);
  const auto it = repos.find(key);
  return it == repos.end() ? DebianRepo{} : it->second;
}

void DebianGeneric::InstallSaltMaster(const std::vector<std::string>& keys) {
  // Both programs must be found for the step to be skipped; if one is missing, all three packages
  // are requested, and apt-get leaves alone those that are already current.
  if (ProcessExists("salt-master") && ProcessExists("salt-minion")) return;
  AddRepo(ChooseSaltRepo(keys));
  InstallPkgs({"salt-master", "salt-api", "salt-minion"});
}

void DebianGeneric::InstallSaltMinion(const std::vector<std::string>& keys) {
  // Only the minion counts here, so a host that got it along with the master is left unchanged.
  if (ProcessExists("salt-minion")) return;
  AddRepo(ChooseSaltRepo(keys));
  InstallPkgs({"salt-minion"});
}

}  // namespace quorin::ci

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
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

constexpr const char* kApt = "/usr/bin/apt-get";
constexpr const char* kSystemctl = "/bin/systemctl";
constexpr const char* kUpdateRcd = "/usr/sbin/update-rc.d";
constexpr const char* kService = "/usr/sbin/service";
// Fetching a signing key waits on the network: bounded.
constexpr std::chrono::milliseconds kKeyConnectTimeout{15000};
constexpr std::chrono::milliseconds kKeyTimeout{60000};

constexpr const char* kPolicyScript =
    "#!/bin/sh\necho \"Salt shall not start.\" >&2\nexit 101\n";

std::string Errno() { return std::strerror(errno); }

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
    end = end == std::string::npos ? content.size() : end + 1;
    const std::string piece = content.substr(begin, end - begin);
    if (util::TrimSpace(piece) == line) {
      dropped = true;
    } else {
      kept += piece;
    }
    begin = end;
  }
  if (!dropped) return nullptr;
  return util::WriteFileAtomic(file, kept, st.st_mode & 07777);
}

}  // namespace

std::map<std::string, DebianRepo> DebianRepos(const Environ& environ) {
  const std::string salt = Setting(environ, CiSetting::kSaltstackRepoHost);
  const std::string google = Setting(environ, CiSetting::kGoogleAptHost);
  const std::string list = "/etc/apt/sources.list.d/saltstack.list";
  const std::string salt_pins =
      Setting(environ, CiSetting::kSaltstackKeyFingerprints);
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
    return line.substr(0, space + 2) + option + " " + line.substr(space + 2);
  }
  return line.substr(0, space + 1) + "[" + option + "] " +
         line.substr(space + 1);
}

std::string DefaultSaltstackVersion(const std::string& os) {
  if (os == "debian") return "saltstack-2016.11.1-debian-8";
  if (os == "ubuntu") return "saltstack-2016.11.1-ubuntu-16.04";
  return "";
}

// ---------------------------------------------------------- LinuxGeneric

LinuxGeneric::LinuxGeneric(Seams& seams, HostExec& exec, std::ostream& log,
                           std::string root)
    : seams_(seams), exec_(exec), log_(log), root_(std::move(root)) {}

void LinuxGeneric::Fatal(const std::string& message) {
  term::Errorln(seams_, {message});
  seams_.exiter->Exit(kExitFailure);
}

void LinuxGeneric::Init(const std::string& working_dir) {
  app_dir_ = Host(kAppDir);
  Error err = util::MakeDirs(app_dir_, 0777);
  if (err) Fatal(ErrorText(err));
  // Commands run there; a missing folder would fail each of them with an
  // error that points at the program instead.
  err = util::MakeDirs(working_dir, 0700);
  if (err) Fatal(ErrorText(err));
  working_dir_ = working_dir;
  runner_ = std::make_unique<CommandRunner>(exec_, log_, working_dir_, true);
}

Error LinuxGeneric::Run(const std::string& program,
                        const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_->Run(argv);
}

std::string LinuxGeneric::CmdOut(const std::string& fallback,
                                 const std::string& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> out = runner_->Output(argv);
  const std::string value = out.ok() ? util::TrimSpace(out.value()) : "";
  log_ << "RESULT=" << value << "\n";
  return value.empty() ? fallback : value;
}

void LinuxGeneric::SetEnv(const std::string& name, const std::string& value) {
  runner_->SetEnv(name, value);
}

void LinuxGeneric::Mkdir(const std::string& path) {
  Error err = util::MakeDirs(path, 0777);
  if (err) Fatal(ErrorText(err));
}

void LinuxGeneric::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) Fatal("chmod " + path + ": " + Errno());
}

void LinuxGeneric::Symlink(const std::string& target, const std::string& link) {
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

bool LinuxGeneric::UserExists(const std::string& user) {
  return Run("id", {"-u", user}) == nullptr;
}

bool LinuxGeneric::ProcessExists(const std::string& name) {
  Result<std::string> out = runner_->Output({"which", name});
  return out.ok() && !util::TrimSpace(out.value()).empty();
}

void LinuxGeneric::ProcessStart(const std::vector<std::string>& names) {
  std::vector<std::string> args{"start"};
  args.insert(args.end(), names.begin(), names.end());
  Run(kSystemctl, args);
}

void LinuxGeneric::ProcessRestart(const std::vector<std::string>& names) {
  std::vector<std::string> args{"restart"};
  args.insert(args.end(), names.begin(), names.end());
  Run(kSystemctl, args);
}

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
  if (content.empty()) ::fchmod(::fileno(f), 0600);
  const std::string text = line + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) Fatal("write " + file + ": " + Errno());
}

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
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const std::string& l : lines) {
    if (::regexec(&re, l.c_str(), 0, nullptr, 0) != 0) kept += l + "\n";
  }
  ::regfree(&re);
  Error err = WritePlain(file, kept, 0600);
  if (err) Fatal(ErrorText(err));
}

void LinuxGeneric::CheckPathExists(const std::string& path) {
  if (!Exists(path)) Fatal(path + " not found");
}

std::string LinuxGeneric::ReadAsBase64(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? util::Base64Encode(text.value()) : "";
}

void LinuxGeneric::WriteBase64String(const std::string& path,
                                     const std::string& text) {
  std::optional<std::string> bytes = util::Base64Decode(text);
  if (!bytes.has_value()) Fatal("illegal base64 data for " + path);
  Error err = WritePlain(path, *bytes, 0600);
  if (err) Fatal(ErrorText(err));
}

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
  Run(kUpdateRcd, {name, "enable"});
}

void DebianGeneric::ProcessDisable(const std::string& name) {
  const std::string override_file = Host("/etc/init/" + name + ".override");
  if (!Exists(override_file)) {
    util::MakeDirs(util::DirName(override_file), 0755);
    WritePlain(override_file, "manual", 0600);
  }
  Run(kUpdateRcd, {name, "disable"});
  Run(kService, {name, "stop"});
}

void DebianGeneric::DeactivateDaemons() {
  const std::string path = Host(kPolicyRcd);
  util::MakeDirs(util::DirName(path), 0755);
  Error err = WritePlain(path, kPolicyScript, 0755);
  if (err) Fatal(ErrorText(err));
}

void DebianGeneric::ActivateDaemons() {
  const std::string path = Host(kPolicyRcd);
  if (Exists(path) && ::unlink(path.c_str()) != 0) {
    Fatal("remove " + path + ": " + Errno());
  }
}

void DebianGeneric::AddPPA(const std::vector<std::string>& names) {
  std::vector<std::string> args{"-y"};
  args.insert(args.end(), names.begin(), names.end());
  Run("/usr/bin/add-apt-repository", args);
  UpdateRepos();
}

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
  if (response.status != 200) {
    Fatal("GET " + repo.GPGKeyURL + " answered HTTP " +
          std::to_string(response.status));
  }
  Result<OpenPgpKeyring> keys = ReadOpenPgpKeys(response.body);
  if (!keys.ok()) {
    Fatal("the signing key from " + repo.GPGKeyURL + ": " +
          ErrorText(keys.error()) + "; apt was not told to trust it");
  }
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
      if (unsigned_line->empty()) continue;
      Error err = DropLine(Host(repo.Listing), *unsigned_line);
      if (err) Fatal(ErrorText(err));
    }
    if (!deb.empty()) deb = WithSignedBy(deb, KeyringPath(repo));
    if (!deb_src.empty()) deb_src = WithSignedBy(deb_src, KeyringPath(repo));
  }
  if (!deb.empty()) AddLine(Host(repo.Listing), deb);
  if (!deb_src.empty()) AddLine(Host(repo.Listing), deb_src);
  UpdateRepos();
}

void DebianGeneric::UpdateRepos() { Run(kApt, {"update"}); }
void DebianGeneric::UpgradePkgs() { Run(kApt, {"upgrade", "-y"}); }
void DebianGeneric::InstallPkgDeps() { Run(kApt, {"install", "-f", "-y"}); }

void DebianGeneric::InstallPkgs(const std::vector<std::string>& packages) {
  std::vector<std::string> args{"install", "-y"};
  args.insert(args.end(), packages.begin(), packages.end());
  Run(kApt, args);
}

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
  if (ProcessExists("salt-master") && ProcessExists("salt-minion")) return;
  AddRepo(ChooseSaltRepo(keys));
  InstallPkgs({"salt-master", "salt-api", "salt-minion"});
}

void DebianGeneric::InstallSaltMinion(const std::vector<std::string>& keys) {
  if (ProcessExists("salt-minion")) return;
  AddRepo(ChooseSaltRepo(keys));
  InstallPkgs({"salt-minion"});
}

}  // namespace quorin::ci

/*
 * Brings the executable up to the newest release and swaps it on disk. Upgrade asks the index for
 * a newer version, probes the executable's folder, downloads the file, fetches the digest
 * published beside it and compares the two; only a match reaches ReplaceExecutable. Helpers hand
 * failures back as an Error, null meaning success, and Upgrade alone prints them and ends the
 * process with a failure status. The probe and the install both use the name ".<name>.new" in the
 * executable's own folder.
 */
#include "quorin/release/upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorin/login/store.h"
#include "quorin/platform/time_format.h"
#include "quorin/release/progress.h"
#include "quorin/release/release_store.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"
#include "quorin/util/exit_status.h"
#include "quorin/util/files.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::release {
namespace {

// Reads errno, so it must run before any other call that could change it.
Error Errno(const std::string& what) {
  return MakeError(what + ": " + std::strerror(errno));
}

// A path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns only after the bytes were flushed with fsync, so a rename that follows does not put a
// name on data still waiting in memory. O_TRUNC lets it reuse a file left by an interrupted run.
Error WriteExecutable(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Errno("open " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered; done marks where the next call goes on.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal arrived before anything was written: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error err = Errno("write " + path);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // A file left with its old mode would not run.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    Error err = Errno("write " + path);
    ::close(fd);
    return err;
  }
  // Some file systems, network ones among them, report a failed write only at close.
  if (::close(fd) != 0) return Errno("close " + path);
  return nullptr;
}

}  // namespace

// Keep the probe's name in step with new_path in ReplaceExecutable; otherwise this tests a
// different file from the one the install creates.
Error CheckReplaceable(const std::string& exe_path) {
  // Creating the file the install writes first proves the folder takes new
  // files and renames, whoever runs this (root ignores mode bits, not a
  // read-only mount).
  const std::string probe =
      util::DirName(exe_path) + "/." + BaseName(exe_path) + ".new";
  int fd =
      ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Errno("cannot write to the folder of " + exe_path);
  ::close(fd);
  ::unlink(probe.c_str());
  return nullptr;
}

// A SHA-256 digest is 32 bytes, so the result has 64 characters, the length ParseDigestFile asks
// for.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 gives index 10, "a", and then index 7, "7". A small byte
    // keeps its leading zero.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<std::string> ParseDigestFile(const std::string& text) {
  std::string first = util::TrimSpace(text);
  // Keeps what stands before the first blank, which drops a file name after the digest; without a
  // blank the whole text stays. Trimming comes first, as a leading blank would otherwise leave an
  // empty word.
  first = first.substr(0, first.find_first_of(" \t\n"));
  // Sha256Hex writes lowercase and the two are compared as plain strings.
  first = util::ToLower(first);
  // Empty text ends here too, with size 0.
  if (first.size() != 64 ||
      first.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return MakeError("the published SHA-256 digest is malformed");
  }
  return first;
}

// Does not check the bytes; the caller must have verified them. Between the two renames nothing
// stands at exe_path, which is why a failure of the second one has to be rolled back.
Error ReplaceExecutable(const std::string& exe_path, const std::string& bytes,
                        const RenameFn& rename_fn) {
  // A replacement must behave like std::rename: 0 for success, otherwise nonzero with errno set,
  // since the messages below read errno.
  const RenameFn rename_file =
      rename_fn ? rename_fn : [](const std::string& a, const std::string& b) {
        return std::rename(a.c_str(), b.c_str());
      };
  // Both side files live in the executable's folder, because rename cannot move a file to another
  // file system.
  const std::string dir = util::DirName(exe_path);
  const std::string name = BaseName(exe_path);
  const std::string new_path = dir + "/." + name + ".new";
  const std::string old_path = dir + "/." + name + ".old";

  // Up to here the installed executable has not been touched.
  if (Error err = WriteExecutable(new_path, bytes)) return err;
  ::unlink(old_path.c_str());
  if (rename_file(exe_path, old_path) != 0) {
    // The reason is taken before unlink can change errno.
    Error err = Errno("rename " + exe_path);
    ::unlink(new_path.c_str());
    return err;
  }
  if (rename_file(new_path, exe_path) != 0) {
    // Copied at once: the rollback's own rename may replace errno, and both reasons are reported
    // if it fails too.
    std::string first = std::strerror(errno);
    if (rename_file(old_path, exe_path) != 0) {
      // In this case exe_path is left without a file, and the former executable remains under its
      // ".old" name.
      return MakeError("rename " + new_path + ": " + first +
                       "; rollback failed: " + std::strerror(errno));
    }
    return MakeError("rename " + new_path + ": " + first);
  }
  ::unlink(old_path.c_str());
  return nullptr;
}

std::string RunningExecutable() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // An empty string tells the caller that the path could not be read.
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

void Upgrade(Seams& seams, const std::string& exe_path) {
  login::Auth auth = login::GetAuthOrAnon(seams).first;
  Result<LatestRelease> found = latestVersion(seams, auth);
  // A null error passes straight through; on a real one the call must not return, because value()
  // is read next.
  term::ExitOnError(seams, found.error());
  const LatestRelease& latest = found.value();
  if (latest.version.empty()) {
    term::Println(
        seams,
        {"Looks like you are already using the latest version. Happy coding!"});
    return;
  }
  term::Printf(seams, "Upgrading to version " + latest.version + "\n");
  term::Printf(seams, "This was released on " +
                          platform::Format(seams, latest.info.ReleaseDate) +
                          "\n");
  if (!latest.info.Changesets.empty()) {
    term::Printf(seams, "Important changes in this version are: " +
                            util::Join(latest.info.Changesets, "\n") + "\n");
  }
  const BuildVersion& build = CurrentBuild();
  const std::string url = ExecutableURL(*seams.environ, auth.Env,
                                        latest.version, build.os, build.arch);
  // Found out before the download, not after it.
  if (Error err = CheckReplaceable(exe_path)) {
    // The address goes into the message so that the user can install the release by hand.
    term::ExitOnError(
        seams, MakeError(err->Text() +
                         "\nRun quorin upgrade as a user who may change " +
                         util::DirName(exe_path) +
                         ", or install the release from " + url));
  }
  term::Println(seams, {"Downloading " + url});

  HttpRequest request;
  request.url = url;
  ProgressLine progress(seams);
  // Holds the length last declared to the callback, for the final drawing after Send. It stays 0
  // if none was declared, and the size of the body then serves as the total, giving a full bar.
  std::int64_t total = 0;
  request.progress = [&](std::int64_t got, std::int64_t declared) {
    total = declared;
    // Before the answer's headers there is nothing to show ("0 B/0 B").
    if (declared > 0) progress.Update(got, declared);
  };
  HttpResponse response = seams.http->Send(request);
  // Only 200 will do: the body is taken as the whole file, which a partial answer such as 206
  // would not be.
  if (response.error || response.status != 200) {
    progress.EndLine();  // the error goes on a line of its own
    // A transport error is reported first; when there is none this call does nothing and the next
    // one reports the status.
    term::ExitOnError(seams, response.error);
    term::ExitOnError(seams, MakeError("download failed: HTTP status " +
                                       std::to_string(response.status)));
  }
  progress.Finish(
      static_cast<std::int64_t>(response.body.size()),
      total > 0 ? total : static_cast<std::int64_t>(response.body.size()));

  // Nothing unverified is ever installed.
  HttpRequest digest_request;
  digest_request.url = url + ".sha256";
  digest_request.timeout = std::chrono::milliseconds(settings::GetPositive(
      *seams.environ, settings::Setting::HTTP_SMALL_CALL_TIMEOUT_MS));
  HttpResponse digest = seams.http->Send(digest_request);
  // Collects the first failure of fetching, parsing, comparing or installing, so that all of them
  // leave through the one exit at the end.
  Error err;
  if (digest.error) {
    err = digest.error;
  } else if (digest.status != 200) {
    err = MakeError("cannot fetch the release's SHA-256 digest: HTTP status " +
                    std::to_string(digest.status));
  } else {
    Result<std::string> want = ParseDigestFile(digest.body);
    if (!want.ok()) {
      err = want.error();
    } else if (Sha256Hex(response.body) != want.value()) {
      err =
          MakeError("the download does not match the release's SHA-256 digest");
    }
  }
  // The install hangs on err still being null; a new check belongs before this line and must set
  // err.
  if (!err) err = ReplaceExecutable(exe_path, response.body);
  if (err) {
    term::Println(seams, {err->Text()});
    // Nothing was installed: a script must not take this for an upgrade.
    seams.exiter->Exit(kExitFailure);
  }
}

}  // namespace quorin::release

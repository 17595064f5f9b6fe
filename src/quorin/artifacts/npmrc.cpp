/*
 * Rewrites the part of an npm settings file above its first section header so that npm uses a
 * given registry with the login's credentials. ConfigNPM drives the work: it takes the host from
 * the environment's settings, asks the installed npm for its version, builds the key list to
 * match, and then reads, edits and rewrites the file. SetNpmKeys does the edit on text alone,
 * without touching the disk. Where the version cannot be learned, the longer key list is used.
 */
#include "quorin/artifacts/npmrc.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>

#include "quorin/artifacts/storvik.h"
#include "quorin/artifacts/tool_file.h"
#include "quorin/diag/log.h"
#include "quorin/term/printer.h"
#include "quorin/util/program_lookup.h"
#include "quorin/util/strings.h"

namespace quorin::artifacts {
namespace {

bool IsSectionHeader(const std::string& line) {
  return util::StartsWith(util::TrimSpace(line), "[");
}

// The key of a "key = value" line, or "" for comments and other lines.
std::string KeyOf(const std::string& line) {
  const std::string trimmed = util::TrimSpace(line);
  if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') return "";
  // Only the first '=' splits the line, so a value that ends in base64 padding does not disturb
  // the key. A line such as "=odd" yields "" and is treated like a comment.
  size_t eq = trimmed.find('=');
  if (eq == std::string::npos) return "";
  return util::TrimSpace(trimmed.substr(0, eq));
}

}  // namespace

NpmKeys StorvikNpmKeys(const login::Auth& auth, const std::string& host,
                       bool always_auth) {
  const std::string scope = "//" + host + "/:";
  NpmKeys keys;
  if (always_auth) keys.emplace_back("always-auth", "true");
  keys.emplace_back("registry", "https://" + host + "/");
  if (always_auth) keys.emplace_back(scope + "always-auth", "true");
  // The text encoded here is the one StorvikPassword builds, spelled out a second time, so a
  // change of its form has to be made in both places.
  keys.emplace_back(scope + "_password",
                    "\"" + util::Base64Encode("bearer:" + auth.Token) + "\"");
  keys.emplace_back(scope + "username", StorvikUser(auth));
  keys.emplace_back(scope + "email", auth.Email);
  return keys;
}

std::vector<std::string> NpmAlwaysAuthKeys(const std::string& host) {
  return {"always-auth", "//" + host + "/:always-auth"};
}

bool NpmReadsAlwaysAuth(const std::string& version) {
  // "7.11.1", possibly with a leading "v" or a pre-release part.
  std::string text = util::TrimSpace(version);
  if (util::StartsWith(text, "v")) text.erase(0, 1);
  unsigned long parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = at;
    // Nine digits at most keep the number, up to 999999999, within a 32-bit unsigned long, so
    // std::stoul cannot throw. In the first two parts a tenth digit then stands where the dot
    // should be, and the text counts as no version.
    while (end < text.size() && end - at < 9 &&
           std::isdigit(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    if (end == at) return true;
    parts[i] = std::stoul(text.substr(at, end - at));
    if (i < 2) {
      if (end >= text.size() || text[end] != '.') return true;
      at = end + 1;
    }
  }
  const unsigned long ignored_since[3] = {7, 11, 1};
  // The parts compare as numbers from the left: 7.9.20 is lower because 9 < 11, while 7.11.1-pre.0
  // reads as 7, 11, 1, which is equal and so gives false.
  return std::lexicographical_compare(parts, parts + 3, ignored_since,
                                      ignored_since + 3);
}

std::string SetNpmKeys(const std::string& text, const NpmKeys& keys,
                       const std::vector<std::string>& dropped) {
  std::vector<std::string> lines = util::Split(text, '\n');
  // Text that ends in a newline splits into a last empty piece; left in, it would add a blank line
  // on each run, since the function appends a newline at its end.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  size_t global_end = 0;
  while (global_end < lines.size() && !IsSectionHeader(lines[global_end])) {
    ++global_end;
  }
  std::vector<std::string> global(lines.begin(), lines.begin() + global_end);
  std::set<std::string> placed;
  std::vector<std::string> kept;
  for (const auto& line : global) {
    const std::string key = KeyOf(line);
    const auto wanted =
        std::find_if(keys.begin(), keys.end(),
                     [&](const auto& entry) { return entry.first == key; });
    if (!key.empty() &&
        std::find(dropped.begin(), dropped.end(), key) != dropped.end()) {
      continue;
    } else if (key.empty() || wanted == keys.end()) {
      kept.push_back(line);
    } else if (placed.insert(key).second) {
      // insert reports true only for the first line of a key; a repeat matches none of the
      // branches and vanishes.
      kept.push_back(key + "=" + wanted->second);
    }
  }
  // New keys go after the part's last non-blank line, so a blank line that
  // sets off the first section stays where it was.
  size_t insert_at = kept.size();
  while (insert_at > 0 && util::TrimSpace(kept[insert_at - 1]).empty()) {
    --insert_at;
  }
  std::vector<std::string> added;
  for (const auto& [key, value] : keys) {
    if (!placed.count(key)) added.push_back(key + "=" + value);
  }
  kept.insert(kept.begin() + insert_at, added.begin(), added.end());
  kept.insert(kept.end(), lines.begin() + global_end, lines.end());
  return util::Join(kept, "\n") + "\n";
}

std::string NpmrcPath(const Seams& seams) { return seams.home + "/.npmrc"; }

namespace {

constexpr std::chrono::seconds kNpmVersionTimeout{30};

bool InstalledNpmReadsAlwaysAuth(Seams& seams) {
  std::optional<std::string> npm =
      util::LookPath(*seams.environ, *seams.files, "npm");
  if (!npm) {
    diag::log::Infoln({"npm is not on PATH; writing the keys older npm reads"});
    return true;
  }
  ProcessRequest request;
  request.argv = {*npm, "--version"};
  request.timeout = kNpmVersionTimeout;
  ProcessResult ran = seams.processes->Run(request);
  if (!ran.ok()) {
    diag::log::Infoln({*npm, "--version failed:",
                       ran.error ? ErrorText(ran.error)
                       : ran.timed_out
                           ? std::string("timed out")
                           : "exit status " + std::to_string(ran.status),
                       "- writing the keys older npm reads"});
    return true;
  }
  std::string first_line = util::Split(ran.out, '\n').front();
  return NpmReadsAlwaysAuth(first_line);
}

}  // namespace

void ConfigNPM(Seams& seams, const login::Auth& auth) {
  const std::string host = StorvikHostsFrom(*seams.environ).npm;
  // npm is asked before the file is opened, so the 30 seconds it may take are not spent holding
  // the file's lock.
  const bool always_auth = InstalledNpmReadsAlwaysAuth(seams);
  Error failed;
  {
    Result<ToolFile> file = ReadToolFile(seams, NpmrcPath(seams));
    // Rewriting a file that could not be read would lose its contents.
    if (!file.ok()) {
      failed = file.error();
    } else {
      // For an npm that ignores them, the keys an earlier run wrote go too,
      // or the warnings would stay.
      const std::string updated = SetNpmKeys(
          file->text, StorvikNpmKeys(auth, host, always_auth),
          always_auth ? std::vector<std::string>{} : NpmAlwaysAuthKeys(host));
      // The password is only base64, which anyone can decode, so the file is readable by its owner
      // alone.
      failed = WriteToolFile(file.value(), updated, 0600);
    }
  }  // the file's lock goes before the process can end
  if (failed) term::Fatalln(seams, {kNpmWriteFailed, ErrorText(failed)});
}

}  // namespace quorin::artifacts

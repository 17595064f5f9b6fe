#include "quorin/artifacts/npmrc.h"

#include <algorithm>
#include <set>

#include "quorin/artifacts/storvik.h"
#include "quorin/artifacts/tool_file.h"
#include "quorin/term/printer.h"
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
  size_t eq = trimmed.find('=');
  if (eq == std::string::npos) return "";
  return util::TrimSpace(trimmed.substr(0, eq));
}

}  // namespace

NpmKeys StorvikNpmKeys(const login::Auth& auth, const std::string& host) {
  const std::string scope = "//" + host + "/:";
  return {
      {"always-auth", "true"},
      {"registry", "https://" + host + "/"},
      {scope + "always-auth", "true"},
      {scope + "_password",
       "\"" + util::Base64Encode("bearer:" + auth.Token) + "\""},
      {scope + "username", StorvikUser(auth)},
      {scope + "email", auth.Email},
  };
}

std::string SetNpmKeys(const std::string& text, const NpmKeys& keys) {
  std::vector<std::string> lines = util::Split(text, '\n');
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
    if (key.empty() || wanted == keys.end()) {
      kept.push_back(line);
    } else if (placed.insert(key).second) {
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

void ConfigNPM(Seams& seams, const login::Auth& auth) {
  Error failed;
  {
    Result<ToolFile> file = ReadToolFile(seams, NpmrcPath(seams));
    // Rewriting a file that could not be read would lose its contents.
    if (!file.ok()) {
      failed = file.error();
    } else {
      const std::string updated = SetNpmKeys(
          file->text,
          StorvikNpmKeys(auth, StorvikHostsFrom(*seams.environ).npm));
      failed = WriteToolFile(file.value(), updated, 0600);
    }
  }  // the file's lock goes before the process can end
  if (failed) term::Fatalln(seams, {kNpmWriteFailed, ErrorText(failed)});
}

}  // namespace quorin::artifacts

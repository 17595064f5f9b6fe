/*
 * Reads one section of an INI text into a map with lower-cased keys. ParseIniDefaultSection is a
 * thin wrapper around ParseIniSection, which collects pairs under their original spelling and
 * folds the case at the end.
 */
#include "quorin/credential/ini.h"

#include <unordered_map>
#include <vector>

#include "quorin/util/strings.h"

namespace quorin::credential {
namespace {

constexpr char kDefaultSection[] = "default";

}  // namespace

std::string WithoutByteOrderMark(const std::string& text) {
  return util::StartsWith(text, "\xEF\xBB\xBF") ? text.substr(3) : text;
}

Result<CredentialMap> ParseIniDefaultSection(const std::string& text) {
  return ParseIniSection(text, kDefaultSection);
}

Result<CredentialMap> ParseIniSection(const std::string& text,
                                      const std::string& wanted, bool* found) {
  bool seen = false;
  // Pairs of the wanted section in the order their keys first appeared, so
  // that lower-casing lets the later of two spellings win.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Keyed by exact spelling, so a repeated key overwrites its value in place. "Key=1", "key=2",
  // "Key=3" leaves Key=3 then key=2, and folding gives key=2.
  std::unordered_map<std::string, std::size_t> index;  // key -> place
  std::string section = kDefaultSection;
  const std::vector<std::string> lines =
      util::Split(WithoutByteOrderMark(text), '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = util::TrimSpace(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Tested before the header form, so "[a=b]" is a pair and not a section.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      if (section != wanted) continue;
      seen = true;
      std::string key = util::TrimSpace(line.substr(0, eq));
      std::string value = util::TrimSpace(line.substr(eq + 1));
      auto [at, added] = index.emplace(key, pairs.size());
      if (added) {
        pairs.emplace_back(std::move(key), std::move(value));
      } else {
        pairs[at->second].second = std::move(value);
      }
    } else if (line.front() == '[' && line.back() == ']') {
      section = util::TrimSpace(line.substr(1, line.size() - 2));
      if (section == wanted) seen = true;
    } else {
      // Reached for bad lines in unwanted sections too. This early return leaves *found unwritten.
      return MakeError("invalid INI syntax on line " + std::to_string(i + 1) +
                       ": " + line);
    }
  }
  CredentialMap result;
  // Later pairs overwrite earlier ones that differ only in case.
  for (auto& [key, value] : pairs) result[util::ToLower(key)] = value;
  if (found != nullptr) *found = seen;
  return result;
}

}  // namespace quorin::credential

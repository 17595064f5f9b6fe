/*
 * Locates the git repository around the current directory and offers small helpers for commit
 * hashes, tree entries and scratch files. infoPhab takes the directory from the seams and lets
 * setWorkingCopy search its path for a ".git" entry. Bad input to the git helpers and a failed
 * search end the run through Fatalln, while the scratch file helpers stay silent on errors.
 */
#include "quorin/review/working_copy.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorin/review/git_exec.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"

namespace quorin::review {
namespace {

bool HasGitEntry(const std::string& folder) {
  // With an error code the check does not throw: a folder that cannot be examined counts as having
  // no entry.
  std::error_code ec;
  // symlink_status: a ".git" symlink is an entry too, wherever it points.
  return std::filesystem::exists(
      std::filesystem::symlink_status(folder + "/.git", ec));
}

bool AllOf(const std::string& s, size_t at, size_t n, int (*pred)(int)) {
  if (at + n > s.size()) return false;
  // The character functions are undefined for negative values, which a plain char can hold for
  // non-ASCII bytes, hence the cast.
  for (size_t i = at; i < at + n; ++i) {
    if (!pred(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

int IsLowerAlnum(int c) { return std::isdigit(c) || std::islower(c); }

// Whether `line` holds, anywhere, six digits, a blank, "blob", "tree" or
// "commit", a blank, forty lower-case letters or digits and a tab: the shape
// of one git ls-tree entry.
bool HoldsTreeEntry(const std::string& line) {
  static const char* const kTypes[] = {"blob", "tree", "commit"};
  for (size_t at = 0; at + 6 < line.size(); ++at) {
    if (!AllOf(line, at, 6, [](int c) { return std::isdigit(c); }) ||
        line[at + 6] != ' ') {
      continue;
    }
    for (const char* type : kTypes) {
      // The loop bound keeps `t` at most line.size(), the largest start that compare accepts
      // without throwing. For "100644 blob " at the start of the line, `t` is 7, `ref` is 12 and
      // the tab is expected at index 52.
      size_t t = at + 7;
      std::string word(type);
      if (line.compare(t, word.size(), word) != 0) continue;
      size_t ref = t + word.size() + 1;
      if (line.size() <= ref || line[ref - 1] != ' ') continue;
      if (AllOf(line, ref, 40, IsLowerAlnum) && line.size() > ref + 40 &&
          line[ref + 40] == '\t') {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

information infoPhab(Seams& seams) {
  if (seams.cwd.empty()) term::Fatalln(seams, {"Failed. Try again"});
  information info;
  info.workingDirectory = seams.cwd;
  info.systemConfig = "";
  info.workingCopy = setWorkingCopy(seams, info.workingDirectory);
  return info;
}

std::map<std::string, std::string> setWorkingCopy(
    Seams& seams, const std::string& directory) {
  // Shortest candidate first, so the outermost repository wins.
  std::vector<std::string> candidates;
  // Cutting before each slash turns "/a/b" into "" and "/a", and the whole path follows after the
  // loop. The empty candidate makes HasGitEntry look for "/.git".
  for (size_t i = 0; i < directory.size(); ++i) {
    if (directory[i] == '/') candidates.push_back(directory.substr(0, i));
  }
  candidates.push_back(directory);
  for (const std::string& root : candidates) {
    if (!HasGitEntry(root)) continue;
    return {
        {"localConfig", ""},
        {"localMetaDir", root + "/.git"},
        {"vcsType", "git"},
        {"vcsRoot", root},
    };
  }
  term::Fatalln(seams, {"No git found"});
}

std::string getHeadCommit(Seams& seams, const std::string& revision) {
  Result<std::string> hash = execLocal(seams, "git rev-parse", {revision});
  if (!hash.ok()) {
    term::Fatalln(seams, {"Unable to find any git commit named " + revision +
                          " in this repository."});
  }
  return std::move(hash).value();
}

std::optional<std::map<std::string, std::string>> parseGitTree(
    Seams& seams, const std::string& line) {
  if (line.empty()) return std::nullopt;
  if (!HoldsTreeEntry(line)) term::Fatalln(seams, {"Failed to parse output"});
  // Reading stops after three words, so a file name with blanks later in the line does no harm.
  std::istringstream words(line);
  std::string mode, type, ref;
  words >> mode >> type >> ref;
  return std::map<std::string, std::string>{
      {"mode", mode}, {"type", type}, {"ref", ref}};
}

void checkGitFolder(Seams&, const std::string& directory,
                    const std::string& name) {
  const std::string path = directory + "/" + name;
  std::error_code ec;
  // A symlink with a missing target also counts as present and is left alone.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return;
  }
  util::MakeDirs(directory, 0777);
  // Append mode creates the file but does not truncate it, so content written by another process
  // since the check above survives.
  std::ofstream created(path, std::ios::binary | std::ios::app);
}

std::string readScratchJSONFile(Seams&, const information&,
                                const std::string& path) {
  Result<std::string> data = util::ReadFile(path);
  return data.ok() ? std::move(data).value() : "";
}

}  // namespace quorin::review

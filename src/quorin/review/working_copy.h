#pragma once

// What every code-review command knows about the git repository that holds
// the current directory: where it is, and where the review range starts.

#include <map>
#include <optional>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::review {

// The hash git uses for the tree of no files: the base of a range that
// starts before the first commit.
inline constexpr char kEmptyTreeHash[] =
    "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Values of one command run that the working-copy steps read and set.
struct RunState {
  std::string head;      // --head; "HEAD" once first used
  std::string headHash;  // the commit `head` named when the base was found
  std::string symbolicBaseCommit;  // the start revision the user named
  std::string diffNumber;          // revision being updated, without "D"
  bool createDiff = false;         // --create
  bool flag = false;  // the relative-target prompt was shown in this run
  // The last commits read by localCommiteInformation, for the head hash and
  // base they were read for: a run asks for them before and after the
  // records, with nothing committed in between.
  struct {
    std::string head, base;
    std::map<std::string, std::map<std::string, std::string>> records;
  } localCommits;
};

struct information {
  std::string workingDirectory;
  std::string globalConfig;  // kept empty
  std::string systemConfig;  // kept empty
  // "localConfig", "localMetaDir", "vcsType", "vcsRoot" and, once resolved,
  // "resolvedBaseCommit".
  std::map<std::string, std::string> workingCopy;
  RunState run;

  const std::string& Root() const { return workingCopy.at("vcsRoot"); }
  std::string BaseCommit() const {
    auto it = workingCopy.find("resolvedBaseCommit");
    return it == workingCopy.end() ? "" : it->second;
  }
  // `run.head`, set to "HEAD" when empty.
  const std::string& Head() {
    if (run.head.empty()) run.head = "HEAD";
    return run.head;
  }
};

// The working copy of the current directory (`seams.cwd`); a fatal end
// "Failed. Try again" when the directory is unknown.
information infoPhab(Seams& seams);

// The working-copy facts of the repository holding `directory`: the
// outermost folder on its path with a ".git" entry is the root. A fatal end
// "No git found" when there is none.
std::map<std::string, std::string> setWorkingCopy(Seams& seams,
                                                  const std::string& directory);

// The full hash of `revision`; a fatal end when git knows no such commit.
std::string getHeadCommit(Seams& seams, const std::string& revision);

// "mode", "type" and "ref" of one line of git ls-tree output; nothing for an
// empty line; a fatal end when the line is not ls-tree output.
std::optional<std::map<std::string, std::string>> parseGitTree(
    Seams& seams, const std::string& line);

// Sets "resolvedBaseCommit": the merge-base of `symbolic` and the head, or,
// when no start was named, of the working copy's default relative target
// (asking for it on first use) and HEAD.
void buildBaseCommit(Seams& seams, information& info,
                     const std::string& symbolic);

// The commits between the base commit and HEAD, keyed by their "commit"
// value. Every record after the first one git printed keeps the newline git
// put before it at the front of "commit" (consumers strip it).
std::map<std::string, std::map<std::string, std::string>>
localCommiteInformation(Seams& seams, information& info);

// git log of the review range in the medium format, unparsed.
std::string getCommitLog(Seams& seams, information& info);

// Where an editor can come from, in git's order of preference.
struct EditorSources {
  std::string git_editor;   // GIT_EDITOR
  std::string core_editor;  // git config core.editor
  std::string visual;       // VISUAL
  std::string editor;       // EDITOR
  std::string term;         // TERM; unset or "dumb" means no screen editor
  // Standard input is a terminal, so vi can be answered there.
  bool terminal = false;
};

// The editor git itself would start (an empty value counts as unset), or ""
// when there is none: vi is the last resort only at a terminal, since it
// waits for keys that a pipe never sends.
std::string ChooseEditor(const EditorSources& sources);

// The command that runs `editor` on `path`: the value alone when it is a
// plain program name, else through the shell as git does, so a value with
// options or variables ("code --wait", "$HOME/bin/ed") works.
std::vector<std::string> EditorCommand(const std::string& editor,
                                       const std::string& path);

// The user's editor (ChooseEditor over this process's environment and git's
// configuration); a fatal end naming the settings when there is none.
std::string getEditor(Seams& seams);

// Runs the editor on `path` on the terminal and returns the file's content
// afterwards.
std::string updateMessagetmp(Seams& seams, const std::string& path);

// Creates `directory` (0777 less the umask) and an empty `name` in it when
// that file is missing. Errors are ignored: the caller's next read reports.
void checkGitFolder(Seams& seams, const std::string& directory,
                    const std::string& name);

// The content of `path`, or "" when it cannot be read.
std::string readScratchJSONFile(Seams& seams, const information& info,
                                const std::string& path);

}  // namespace quorin::review

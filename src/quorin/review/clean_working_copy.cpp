/*
 * Finds untracked, unstaged and uncommitted files through git, shows them, and on the user's
 * consent turns the tracked changes into an amended HEAD or a new commit. requireCleanWorkingCopy
 * drives the rest: ReadPendingChanges collects the state, calculateShouldAmend picks between the
 * two ways, and ammendCommit or CommitNew carries out the choice. Unstaged paths must be added to
 * the index before either of these runs, because both commit what the index holds. A refusal by
 * the user ends the run through Fatalln or the exiter, not through a return value.
 */
#include "quorin/review/clean_working_copy.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "quorin/login/store.h"
#include "quorin/review/commit_message.h"
#include "quorin/review/conduit.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/revision_lookup.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/strings.h"
#include "quorin/util/temp_file.h"

namespace quorin::review {
namespace {

// Empty output gives an empty list, and "f\ng\n" gives f and g: the empty piece after the last
// newline must not pass for a path.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : util::Split(text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The stream is tested only after close, because buffered bytes may reach the disk no earlier than
// that. A failed open, write or close all come back as false.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Removes one newline at the front, not at the end: "\nabc" becomes "abc". Commit keys and the
// record's commit go through here before they are compared with, or joined into, plain names.
std::string WithoutNewline(std::string hash) {
  if (!hash.empty() && hash[0] == '\n') hash.erase(0, 1);
  return hash;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What git says differs from the index and from HEAD.
struct PendingChanges {
  Result<std::string> unstaged;  // git diff-files --name-only
  Result<std::string> changed;   // git diff --raw HEAD
};

// Each result keeps its own failure, since the caller ends the run for one of them and only
// reports the other. The seams are used by two threads at once while this runs.
PendingChanges ReadPendingChanges(Seams& seams) {
  // diff-files trusts the index's stat data: a checkout copied or touched
  // since would list every file as changed. Refreshing it first (as git
  // status does) leaves only real changes; its own status says whether
  // there are any, which the next calls find out. The diff against HEAD
  // looks at contents where the stat data differs, and writes the index
  // only when it can take the lock, so it runs after the refresh, beside
  // diff-files: each costs a walk over the whole working copy.
  (void)runGit(seams, {"update-index", "-q", "--refresh"});
  std::future<Result<std::string>> changed =
      std::async(std::launch::async, [&seams] {
        // The two --no options keep diff programs and text converters set up by the user from
        // running. The closing -- makes git take HEAD as a revision even if a file has that name.
        return runGit(seams, {"diff", "--no-ext-diff", "--no-textconv", "--raw",
                              "HEAD", "--"});
      });
  Result<std::string> unstaged = runGit(seams, {"diff-files", "--name-only"});
  // Waits for the other git call, so the thread that borrows seams has finished before this
  // returns.
  return {std::move(unstaged), changed.get()};
}

// The two lists only fill the template's comment lines. What gets committed is whatever the index
// holds, so the caller stages the unstaged paths first.
void CommitNew(Seams& seams, const std::vector<std::string>& unstaged,
               const std::vector<std::string>& staged) {
  std::string templ = "\n\n# Enter a commit message\n#\n#\t\tChanges\n#\n";
  for (const auto* paths : {&staged, &unstaged}) {
    for (const std::string& path : *paths) templ += "#\t\t" + path + "\n";
  }
  std::string edited;
  {
    // This file serves only the edit. Its text is in `edited` before the block ends, and the
    // commit below reads a second file holding the stripped message.
    Result<util::TempFile> file = util::TempFile::Create("commit-message_");
    if (!file.ok() || !WriteText(file.value().path(), templ)) {
      // No message can be written, so no commit can be made.
      term::Errorln(seams,
                    {"ERROR : Failed to generate tmp file. contact support"});
      seams.exiter->Exit(1);
    }
    edited = updateMessagetmp(seams, file.value().path());
  }
  // Needs the very template that was written to the file, as an untouched edit is recognised by
  // equality.
  CommitMessageCheck check = CheckNewCommitMessage(templ, edited);
  if (!check.error.empty()) term::Fatalln(seams, {check.error});
  Result<util::TempFile> file = util::TempFile::Create("message");
  if (!file.ok() || !WriteText(file.value().path(), check.message)) {
    term::Errorln(seams, {"ERROR : Temp file not removed"});
    seams.exiter->Exit(1);
  }
  // With -F git reads the message from the file, so its quotes and line breaks need no escaping on
  // a command line.
  Result<std::string> done =
      execLocal(seams, "git commit -F", {file.value().path()});
  if (!done.ok()) {
    term::Fatalln(seams, {"ERROR : You may have given empty message. Try again",
                          ErrorText(done.error())});
  }
}

}  // namespace

CommitMessageCheck CheckNewCommitMessage(const std::string& templ,
                                         const std::string& edited) {
  // Comes before the stripping: an untouched template holds just comments and blank lines and
  // would otherwise get the second error. On return exactly one of message and error is filled.
  if (edited == templ)
    return {"", "ERROR : You must provide a commit message."};
  std::string message = ignoreComment(edited);
  if (message.empty()) {
    return {"", "ERROR : You must provide a nonempty commit message."};
  }
  return {message, ""};
}

// A file that cannot be created or written ends the run, while a failed git commit is reported and
// the call returns. --allow-empty lets the amend through when the pending changes undo the commit
// and leave it equal to its parent.
void ammendCommit(Seams& seams, const std::string& message) {
  Result<util::TempFile> file = util::TempFile::Create("ammendmessage_");
  if (!file.ok())
    term::Fatalln(seams, {"ERROR : Failed to generate temp file."});
  if (!WriteText(file.value().path(), message)) {
    term::Fatalln(seams, {"ERROR : Failed to ammend message"});
  }
  // --quiet: git's summary of the amended commit is not shown, and working
  // it out (a rename-detecting diffstat) costs half a second on a large range.
  Result<std::string> done =
      execLocal(seams, "git commit --quiet --amend --allow-empty -F",
                {file.value().path()});
  if (!done.ok()) term::Errorln(seams, {"ERROR : Failed to ammed message"});
}

// Stops at the first test that says no. The author is checked before the server is queried, so
// somebody else's HEAD costs no request.
bool calculateShouldAmend(Seams& seams, information& info) {
  if (info.BaseCommit().empty()) {
    buildBaseCommit(seams, info, info.run.symbolicBaseCommit);
  }
  auto commits = localCommiteInformation(seams, info);
  if (commits.empty()) return false;
  Result<std::string> head = runGit(seams, {"rev-parse", "HEAD"});
  // If rev-parse fails the hash is empty and matches no commit, so the record stays empty and the
  // answer is no. The same happens when HEAD lies outside the range.
  const std::string head_hash =
      head.ok() ? util::TrimSpace(head.value()) : std::string();
  std::map<std::string, std::string> record;
  for (auto& [key, value] : commits) {
    if (WithoutNewline(key) == head_hash) record = value;
  }
  if (record.empty()) return false;

  Result<std::string> ident = execLocal(seams, "git var GIT_AUTHOR_IDENT");
  if (!ident.ok()) {
    term::Errorln(seams, {"Error Command : git var GIT_AUTHOR_IDENT",
                          ErrorText(ident.error())});
  }
  const std::string who = ident.ok() ? ident.value() : "";
  // The identity reads as name, mail in angle brackets, time and zone; the part before " <" is the
  // name. It must equal the author in full. If git var failed, the name is empty and matches no
  // named author.
  if (who.substr(0, who.find(" <")) != record["author"]) return false;

  const std::string revision = newFromRawCorpus(record["message"]).revisionID;
  if (!revision.empty() && info.run.createDiff) return false;

  std::vector<RepoInfo> repositories = loadProjectRepository(seams);
  if (!repositories.empty()) {
    // Only the first repository is asked about. Callsign R and hash abc give the name rRabc; with
    // no repository at all this test is skipped.
    const std::string name = "r" + repositories[0].callsign.value_or("") +
                             WithoutNewline(record["commit"]);
    queryCommits known = queryCommitsApi(seams, {{"names[]", name}});
    // Parsing without exceptions turns bad text into a value that is no object. That, and the []
    // sent for an empty map, both count as "commit not known".
    nlohmann::json map =
        nlohmann::json::parse(known.identifierMapJson, nullptr, false);
    if (map.is_object() && map.contains(name)) return false;
  }
  if (!revision.empty()) {
    auto open = loadWorkingCopyDifferentialRevisions(
        seams, info,
        {{"status", "status-open"},
         {"authors[]", login::GetAuthOrDie(seams).Phid}});
    if (!open.has_value()) return false;
  }
  return true;
}

void requireCleanWorkingCopy(Seams& seams, information& info) {
  // The untracked files are listed while the changes are read; nothing
  // is shown, or can end the run, before both are done.
  std::future<PendingChanges> reading = std::async(
      std::launch::async, [&seams] { return ReadPendingChanges(seams); });
  // Ignored files are left out, including those listed in .git/info/exclude, which is why the hint
  // below works.
  Result<std::string> untracked =
      runGit(seams, {"ls-files", "--others", "--exclude-standard"});
  PendingChanges pending = reading.get();
  if (!untracked.ok()) term::Fatalln(seams, {"Check your directory"});
  std::vector<std::string> untracked_paths = NonEmptyLines(untracked.value());
  if (!untracked_paths.empty()) {
    term::Println(seams, {"You have untracked files in this working copy.\n"
                          "Untracked changes in working copy:"});
    term::Println(
        seams, {"(To ignore this change, add it to \".git/info/exclude\".)"});
    for (const std::string& path : untracked_paths) {
      term::Println(seams, {path});
    }
    // The default is no, so an empty answer ends the run too, with exit code 0.
    if (!term::Ask(seams, "Ignore this untracked file and continue?", false)) {
      term::Infoln(seams, {"Usage Exception: User aborted the workflow."});
      seams.exiter->Exit(0);
    }
    // The working copy may have changed while the question was open.
    pending = ReadPendingChanges(seams);
  }
  const Result<std::string>& files = pending.unstaged;
  if (!files.ok()) {
    term::Fatalln(seams, {"ERROR : Not a git directory. Check your directory"});
  }
  const std::vector<std::string> unstaged = NonEmptyLines(files.value());
  const Result<std::string>& raw = pending.changed;
  if (!raw.ok()) term::Errorln(seams, {"Check directory"});
  std::vector<std::string> changed;
  for (const std::string& line : NonEmptyLines(raw.ok() ? raw.value() : "")) {
    // The path follows the last tab of a raw line: ":100644 100644 1a 2b M\tf" gives f. A rename
    // has two paths, old then new, and the new one is taken.
    changed.push_back(line.substr(line.rfind('\t') + 1));
  }
  std::vector<std::string> staged;
  for (const std::string& path : changed) {
    // Differs from HEAD but not from the index, so it is fully staged. A file staged and then
    // edited again shows up as unstaged only.
    if (!Contains(unstaged, path)) staged.push_back(path);
  }
  for (const std::string& path : unstaged) {
    // Catches a staged edit undone in the working copy: with 0 in HEAD, 5 in the index and 0 on
    // disk, the diff against HEAD is silent but the index still holds a change.
    if (!Contains(changed, path)) staged.push_back(path);
  }
  if (unstaged.empty() && staged.empty()) return;

  if (!unstaged.empty()) {
    term::Println(seams, {"Unstaged changes in working copy:"});
    for (const std::string& path : unstaged) term::Println(seams, {path});
  }
  if (!staged.empty()) {
    term::Println(seams, {"Uncommitted changes in working copy:"});
    for (const std::string& path : staged) term::Println(seams, {path});
  }
  const bool amend = calculateShouldAmend(seams, info);
  const char* question =
      amend ? "Do you want to amend these change(s) to the current commit?"
            : "Do you want to create a new commit with these change(s)?";
  if (!term::Ask(seams, question, false)) {
    term::Fatalln(seams, {"ERROR : You can not continue with uncommitted "
                          "changes. Commit or discard them before proceeding"});
  }
  if (!unstaged.empty()) {
    // The -- keeps a path that starts with a dash from being read as an option, and -A stages
    // deletions as well.
    std::vector<std::string> args = {"--"};
    args.insert(args.end(), unstaged.begin(), unstaged.end());
    Result<std::string> added = execLocal(seams, "git add -A", args);
    if (!added.ok()) term::Errorln(seams, {"s", ErrorText(added.error())});
  }
  // Worked out anew after the staging; this answer decides, not the one that chose the question.
  // It can repeat the server queries.
  if (calculateShouldAmend(seams, info)) {
    // %B is the whole message, so the amend keeps it. If the log fails the text is empty, which
    // git commit refuses, and ammendCommit reports that.
    Result<std::string> message =
        runGit(seams, {"log", "-1", "--format=%B", "HEAD"});
    ammendCommit(seams, message.ok() ? message.value() : "");
    return;
  }
  CommitNew(seams, unstaged, staged);
}

}  // namespace quorin::review

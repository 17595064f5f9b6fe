/*
 * Lands a local branch on a remote one: its changes become a single commit on top of the target,
 * which is then pushed. runLand turns the options into one landEngine, and the steps read it and
 * fill it in turn: target names, source commit, message file, merged commit. execute fixes their
 * order, from fetching the target through the revision's checks to merge and push. Until the push
 * succeeds a guard can restore the user's checkout; afterwards the local branches are brought in
 * line with what landed.
 */
#include "quorin/review/git_land.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "quorin/login/store.h"
#include "quorin/review/clean_working_copy.h"
#include "quorin/review/conduit.h"
#include "quorin/review/git_diff.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/git_remote_call.h"
#include "quorin/review/local_state.h"
#include "quorin/review/revision_lookup.h"
#include "quorin/review/upstream_path.h"
#include "quorin/review/working_copy.h"
#include "quorin/sys/interrupts.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/strings.h"
#include "quorin/util/temp_file.h"

namespace quorin::review {
namespace {

// Eighteen digits is the longest length at which every number fits a signed 64-bit integer. The
// cast is needed because isdigit is undefined for negative char values.
bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Drops all newlines at the end, where DropOneNewline takes one.
std::string DropTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An interrupt recorded while the working copy is being changed ends the
// run at the next step, so that the state guard can put things back.
void StopIfInterrupted(Seams& seams) {
  if (!sys::InterruptRequested()) return;
  term::Errorln(seams, {"Interrupted."});
  seams.exiter->Exit(1);
}

// The state of one landing, passed by reference from step to step. `phabinfo` and `guard` are
// borrowed: the first points into runLand, the second into execute, so neither may be used after
// its owner has returned.
struct landEngine {
  // sourceRef is the branch name, while sourceCommit is the hash it had when execute began, so
  // later steps do not depend on where the branch points.
  std::string targetRemote, targetOnto, sourceRef, sourceCommit;
  information* phabinfo = nullptr;
  // Hash of the commit made by updateWorkingCopy; empty until then, and what pushChange sends.
  std::string mergedRef;
  LocalState locainfo;
  bool squash = false, merge = false, preview = false, keep_branch = false;
  std::string targetFullRef;
  // Run-wide values.
  std::string branchName, diffNumber, mergeCommitFile;
  // Owns the file whose path is in mergeCommitFile, so that path is good only while this holds a
  // value.
  std::optional<util::TempFile> messageFile;
  // Puts the user's checkout back if the run ends before the push.
  LocalStateGuard* guard = nullptr;
};

// Picks the branch to land onto: the flag's value, then the end of the branch's upstream chain,
// then origin's default. A cycle or a chain that reaches no remote is reported and falls through
// to the default.
void getEngineOnto(Seams& seams, landEngine& e) {
  if (!e.targetOnto.empty()) {
    term::Println(seams, {"TARGET : Landing onto", e.targetOnto,
                          ", selected by the --onto flag"});
    return;
  }
  UpstreamPath path = getPathToUpstream(seams, e.branchName);
  if (FindHop(path, e.branchName) != nullptr) {
    std::vector<std::string> cycle = getCycle(path);
    if (!cycle.empty()) {
      term::Println(seams, {"LOCAL CYCLE : Local branch tracks an upstream, "
                            "but following it leads to a local cycle; "
                            "ignoring branch upstream."});
      std::string line = "\t\t";
      // For a cycle of a and b the line reads "a --> b -->  ...".
      for (const std::string& name : cycle) line += name + " --> ";
      term::Println(seams, {line + " ..."});
    } else if (isConnectedToRemote(path)) {
      // The last hop is the one that reaches the remote, and its name is the target. The path
      // cannot be empty, as a hop was found in it above.
      e.targetOnto = path.back().second.name;
      term::Println(seams, {"TARGET : Landing onto ", e.targetOnto,
                            " selected by following tracking branches "
                            "upstream to the closest remote."});
      return;
    } else {
      term::Println(seams, {"NO PATH TO UPSTREAM. Local branch tracks an "
                            "upstream, but there is no path to a remote; "
                            "ignoring branch upstream."});
    }
  }
  // The branch origin itself calls its default (refs/remotes/origin/HEAD,
  // set by clone), which is master only in older repositories.
  std::string onto = "master";
  // With -q git fails quietly when there is no such symbolic ref, and "master" stays.
  Result<std::string> head =
      execLocal(seams, "git symbolic-ref -q refs/remotes/origin/HEAD");
  const std::string prefix = "refs/remotes/origin/";
  // "refs/remotes/origin/main" gives "main"; a name with slashes, such as "release/next", is kept
  // whole. Asking for more than the prefix's length rules out an empty branch name.
  if (head.ok() && head.value().size() > prefix.size() &&
      head.value().compare(0, prefix.size(), prefix) == 0) {
    onto = head.value().substr(prefix.size());
  }
  if (onto == "master") {
    term::Println(
        seams, {"TARGET : Landing onto master, the default target under git."});
  } else {
    term::Println(seams, {"TARGET : Landing onto " + onto +
                          ", the default branch of origin."});
  }
  e.targetOnto = onto;
}

// Follows the same order as getEngineOnto: flag, tracked upstream, default. The upstream counts
// only if the path names a remote.
void getRemoteOnto(Seams& seams, landEngine& e) {
  if (!e.targetRemote.empty()) {
    term::Println(seams, {"'Using remote " + e.targetRemote +
                          ", selected by the --remote flag."});
    return;
  }
  UpstreamPath path = getPathToUpstream(seams, e.branchName);
  if (FindHop(path, e.branchName) != nullptr &&
      !getRemoteRemoteName(path).empty()) {
    e.targetRemote = getRemoteRemoteName(path);
    term::Println(seams, {"REMOTE : Using remote ", e.targetRemote,
                          "selected by following tracking branchesupstream to "
                          "the closest remote."});
    return;
  }
  e.targetRemote = "origin";
  term::Println(seams, {"REMOTE : Using remote", "origin",
                        "the default remote under git."});
}

// Looks at the first buildable only. A passed build is reported, a running or failed one needs the
// user's consent, and with no buildable or another status the landing goes on without a question.
void checkForBuildables(Seams& seams, const std::string& diffPhid) {
  // Building the list as JSON takes care of the quoting: the query gets ["<phid>"].
  nlohmann::json list = nlohmann::json::array({diffPhid});
  queryBuildables found = harbormasterQueryBuildablesApi(seams, list.dump());
  if (found.data.empty()) return;
  const Buildable& first = found.data.front();
  auto details = [&] {
    term::Println(seams, {"You can review build details here:"});
    term::Println(seams, {"\t\t", first.uri});
  };
  if (first.buildableStatus == "passed") {
    term::Successln(seams, {"BUILDS PASSED\nHarbormaster builds for the active "
                            "diff completed successfully."});
    details();
  } else if (first.buildableStatus == "building") {
    term::Printf(seams,
                 term::Colorize(seams, term::kBlue,
                                "Harbormaster is still building the active "
                                "diff for this revision\n"));
    details();
    // Landing what nobody has seen pass is the user's explicit choice.
    if (!term::Ask(seams, "Land revision anyway, despite ongoing build?",
                   false)) {
      seams.exiter->Exit(1);
    }
  } else if (first.buildableStatus == "failed") {
    term::Errorln(seams, {"Harbormaster failed to build the active diff for "
                          "this revision\n"});
    details();
    // No is the default answer, as in the other questions here, so pressing Enter ends the run.
    if (!term::Ask(seams, "Land revision anyway, despite failure?", false)) {
      seams.exiter->Exit(1);
    }
  }
}

// Settles on exactly one revision, asks about anything unusual in it, and leaves its commit
// message in a file for updateWorkingCopy. It runs before the merge, so a "no" costs nothing but
// the restored checkout.
void findRevision(Seams& seams, landEngine& e) {
  std::vector<DiffResult> found;
  if (!e.diffNumber.empty()) {
    found = differentialQueryApi(seams, {{"ids[]", e.diffNumber}});
    if (found.empty()) {
      term::Fatalln(seams, {"No such revision D" + e.diffNumber});
    }
  } else {
    // No filter on status or author, unlike in autoDetect: closed revisions and those of others
    // are found too and meet the questions below. The lookup works from phabinfo, whose base
    // execute has set to the target. A missing value becomes an empty list and ends in the message
    // that follows.
    found = loadWorkingCopyDifferentialRevisions(seams, *e.phabinfo, {})
                .value_or(std::vector<DiffResult>{});
  }
  if (found.empty()) {
    term::Fatalln(
        seams,
        {"`quorin git` can not identify which revision exists on branch " +
         e.branchName +
         ". Update the revision with recent changes to synchronize the branch "
         "name, or use '--revision <id>' to select a revision explicitly."});
  }
  // Landing needs one message and one review state, so several candidates end the run, and the
  // user names one.
  if (found.size() > 1) {
    std::string text = "There are multiple revisions on feature branch " +
                       e.branchName + " which are not present on " +
                       e.targetOnto + "\n";
    for (const DiffResult& r : found) text += "\tD" + r.id + "\n";
    text +=
        "Separate these revisions onto different branches, or use --revision "
        "<id> to use the commit message from <id> and land them all.";
    term::Fatalln(seams, {text});
  }
  const DiffResult& r = found.front();
  if (!r.id.empty()) {
    const std::string label = "D" + r.id + ":" + r.title;
    if (r.authorPHID != login::GetAuthOrDie(seams).Phid) {
      std::vector<PhabricatorUser> users =
          userQueryApi(seams, {{"phids[]", r.authorPHID}});
      // If the author cannot be looked up, the question is still asked, with the name left blank.
      const std::string who = users.empty() ? "" : users.front().userName;
      if (!term::Ask(seams,
                     "This branch has revision '" + label +
                         "' but you are not the author. Land this revision "
                         "by " +
                         who + "?",
                     false)) {
        seams.exiter->Exit(1);
      }
    }
    // Status "2" is the one that passes without a question; the others are treated as not
    // accepted.
    if (r.status != "2" &&
        !term::Ask(
            seams,
            "Revision '" + label + "' has not been accepted. Continue anyway?",
            false)) {
      seams.exiter->Exit(1);
    }
  }
  // The landed commit takes its message from the server, not from the branch's local commits.
  const std::string message =
      getCommitMessageApi(seams, {{"revision_id", r.id}});
  Result<util::TempFile> file = util::TempFile::Create("message_");
  if (!file.ok()) term::Fatalln(seams, {""});
  // Moved into the engine because the file must outlast this function: git reads it when
  // updateWorkingCopy commits.
  e.messageFile.emplace(std::move(file.value()));
  e.mergeCommitFile = e.messageFile->path();
  // The stream is a temporary, so the text is flushed and closed by the end of the statement.
  // Binary mode keeps the newlines as they came.
  std::ofstream(e.mergeCommitFile, std::ios::binary | std::ios::trunc)
      << message;
  term::Println(seams, {"Landing revision", "D" + r.id + ": " + r.title});
  if (!r.activeDiffPHID.empty()) checkForBuildables(seams, r.activeDiffPHID);
}

// Builds the commit to push: checks out the target, merges the source without committing, then
// commits with the server's message and the source's author. The target's remote-tracking name
// puts git on a detached HEAD, so no local branch moves.
void updateWorkingCopy(Seams& seams, landEngine& e) {
  // The outcome is kept while the interrupt is tested first, so that a command cut short by Ctrl-C
  // is reported as an interruption and not as a failure.
  const bool checked_out = execLocal(seams, "git checkout", {e.sourceRef}).ok();
  StopIfInterrupted(seams);
  if (!checked_out) term::Fatalln(seams, {"Failed to update working copy"});
  (void)execLocal(seams, "git checkout", {e.targetFullRef});
  StopIfInterrupted(seams);
  // Both forms stop before committing. With --no-ff git remembers the source as a second parent,
  // so the commit becomes a true merge; --squash only stages the changes, and the commit gets the
  // target as its single parent.
  Result<std::string> merged =
      e.merge
          ? execLocal(seams, "git merge --no-stat --no-commit --no-ff --",
                      {e.sourceCommit})
          : execLocal(seams, "git merge --no-stat --no-commit --ff --squash --",
                      {e.sourceCommit});
  StopIfInterrupted(seams);
  // A squash leaves no merge for --abort to undo, so the hard reset is what clears its conflicts.
  // Both have to come before the restore, because git will not switch branches with unmerged
  // files.
  if (!merged.ok()) {
    (void)execLocal(seams, "git merge --abort");
    (void)execLocal(seams, "git reset --hard HEAD --");
    // Disarmed first because the checkout is restored by hand on the next line, and the guard must
    // not do it again when the run ends.
    e.guard->Disarm();
    restoreLocalState(seams, e.locainfo);
    term::Fatalln(seams, {"Local " + e.sourceRef +
                          " didnt merge cleanly into " + e.targetFullRef +
                          ". Merge or rebase local changes so they can merge "
                          "cleanly."});
  }
  // Compares with HEAD, so staged changes count. No output means that the target already has
  // everything the branch brings, for instance after an earlier squash.
  Result<std::string> staged = runGit(seams, {"diff", "HEAD", "--"});
  if (staged.ok() && staged.value().empty()) {
    e.guard->Disarm();
    restoreLocalState(seams, e.locainfo);
    term::Fatalln(seams,
                  {"Merging local " + e.sourceRef + " into " + e.targetFullRef +
                   " produces a empty diff. This usually means "
                   "changes have already landed."});
  }
  std::string author, date;
  // Prints date, author name and address on three lines, which are joined below to "name
  // <address>". The landed commit thus keeps the source's author even when someone else lands it.
  Result<std::string> log = execLocal(
      seams, "git log -n1 --format=%aD%n%an%n%ae", {e.sourceCommit, "--"});
  if (log.ok()) {
    std::vector<std::string> parts = util::Split(log.value(), '\n');
    if (parts.size() >= 3) {
      date = parts[0];
      author = parts[1] + " <" + parts[2] + ">";
    }
  } else {
    term::Errorln(seams, {"Failed to get author name"});
  }
  // runGit passes each argument whole, which the blanks in the author and date need.
  const bool committed = runGit(seams, {"commit", "--author", author, "--date",
                                        date, "-F", e.mergeCommitFile, "--"})
                             .ok();
  StopIfInterrupted(seams);
  if (!committed) {
    term::Errorln(seams, {"ERROR : Failed to update commite message"});
  }
  Result<std::string> head = execLocal(seams, "git rev-parse --verify HEAD");
  if (!head.ok()) {
    term::Fatalln(seams,
                  {"Failed to update working copy", ErrorText(head.error())});
  }
  // The hash is kept because HEAD is detached: no branch names this commit, and the push has to.
  e.mergedRef = DropOneNewline(head.value());
  e.messageFile.reset();
}

// Sends the merged commit to the target branch. On failure the user is put back on the branch
// being landed before the run ends.
void pushChange(Seams& seams, landEngine& e) {
  term::Println(seams, {"PUSH : Pushing changes to ", e.targetFullRef});
  // The refspec has the form "<hash>:master". Nothing is forced, so the remote refuses the push if
  // its branch has gained commits since the fetch.
  RemoteOutcome pushed = runGitRemote(
      seams, {e.targetRemote, "pushing the landed commit to " + e.targetOnto},
      {"push", "--", e.targetRemote, e.mergedRef + ":" + e.targetOnto});
  if (!pushed.ok) {
    if (pushed.timed_out) {
      // The remote may still take the push it was sent; the next fetch
      // shows whether it did.
      term::Errorln(seams, {pushed.failure,
                            "The remote may have received "
                            "the push: fetch " +
                                e.targetRemote + " to see whether it landed."});
    }
    if (!execLocal(seams, "git checkout", {e.branchName}).ok()) {
      term::Println(seams, {"Failed to checkout branch " + e.branchName});
    }
    term::Fatalln(
        seams, {"Push failed! Fix the error and Run `quorin git land` again"});
  }
}

// Does nothing when the branch has the target's name, as when master lands on master, since that
// branch is still wanted.
void destroyLocalBranch(Seams& seams, const landEngine& e) {
  if (e.sourceRef == e.targetOnto) return;
  // The hash is shown because a squashed landing does not contain the branch's own commits. For
  // the same reason the deletion uses -D: with -d git would refuse the branch as unmerged.
  term::Println(seams, {"Cleaning up branch " + e.sourceRef});
  term::Println(seams, {"(Use `git checkout -b " + e.sourceRef + " " +
                        e.sourceCommit + "` if you want it back.)"});
  (void)execLocal(seams, "git branch -D --", {e.sourceRef});
}

void execute(Seams& seams, landEngine& e) {
  // Looks for the remote-tracking name in the local repository, before any network use, so a
  // mistyped target is answered at once.
  if (!execLocal(seams, "git rev-parse --verify", {e.targetFullRef}).ok()) {
    term::Fatalln(seams, {"Branch " + e.targetOnto +
                          " does not exist in remote " + e.targetRemote +
                          ". Name the branch to land onto with --onto "
                          "<branch>."});
  }
  Result<std::string> source =
      execLocal(seams, "git rev-parse --verify", {e.sourceRef});
  if (!source.ok()) term::Fatalln(seams, {"'Branch does not exist in local"});
  // From here on the source is named by hash.
  e.sourceCommit = DropOneNewline(source.value());
  term::Println(seams, {"Fetch : Fetching ", e.targetFullRef, "..."});
  // With the usual fetch configuration this also moves the remote-tracking branch, so the list of
  // commits and the merge below see the target as it is now.
  RemoteOutcome fetched =
      runGitRemote(seams, {e.targetRemote, "fetching " + e.targetOnto},
                   {"fetch", "--quiet", "--", e.targetRemote, e.targetOnto});
  if (!fetched.ok) {
    term::Fatalln(seams, {"Fetch failed! Fix error and run `quorin git land` "
                          "again",
                          fetched.failure});
  }
  // Tells findRevision's lookup where the range starts.
  e.phabinfo->run.symbolicBaseCommit = e.targetFullRef;
  // "origin/master..<hash>" lists what the source has and the target lacks; the closing "--" keeps
  // git from taking the range for a path.
  Result<std::string> commits =
      execLocal(seams, "git log --oneline",
                {e.targetFullRef + ".." + e.sourceCommit, "--"});
  if (!commits.ok() || commits.value().empty()) {
    term::Fatalln(seams, {"There are no commits on " + e.sourceRef +
                          " which are not already present on the target"});
  }
  term::Println(seams, {"These commit(s) will be landed:\n"});
  for (const std::string& line : util::Split(commits.value(), '\n')) {
    term::Println(seams, {"\t-", line});
  }
  term::Println(seams, {"\n"});
  // A preview ends before the checkout is touched; only the fetch has taken place.
  if (e.preview) {
    term::Println(seams, {"PREVIEW : Completed preview of operation."});
    seams.exiter->Exit(0);
  }
  // From here until the push, Ctrl-C and the like are recorded instead of
  // ending the process half way: the run stops at its next step and the
  // guard (destroyed first) restores the user's checkout.
  sys::InterruptsDeferred defer;
  // Must be taken before the first checkout, or it would record the landed branch and not where
  // the user was.
  e.locainfo = saveLocalState(seams);
  LocalStateGuard guard(seams, e.locainfo);
  // Lets updateWorkingCopy disarm the guard on the paths where it restores the checkout itself.
  e.guard = &guard;
  (void)execLocal(seams, "git checkout", {e.sourceRef});
  StopIfInterrupted(seams);
  // Comes before the merge because it writes the message file that the commit reads.
  findRevision(seams, e);
  StopIfInterrupted(seams);
  updateWorkingCopy(seams, e);
  StopIfInterrupted(seams);
  pushChange(seams, e);
  // Landed: from here on the checkout is reconciled, not restored.
  guard.Disarm();
  reconcileLocalState(seams, {e.sourceRef, e.targetOnto, e.targetFullRef,
                              e.mergedRef, e.locainfo});
  // The change is already on the remote, so trouble with submodules does not fail the run; a
  // timeout is reported, other failures are not.
  RemoteOutcome submodules = runGitRemote(
      seams, {e.targetRemote, "updating submodules from their remotes"},
      {"submodule", "update", "--init", "--recursive"});
  if (submodules.timed_out) term::Errorln(seams, {submodules.failure});
  if (e.keep_branch) {
    term::Println(seams, {"Keeping local branch"});
  } else {
    destroyLocalBranch(seams, e);
  }
  term::Println(seams, {"DONE : Landed changes."});
}

}  // namespace

// Fills the engine in a fixed order: user's choices, derived target names, clean check, then
// execute. At most one branch may be given; without one the current branch is landed.
void runLand(Seams& seams, const std::vector<std::string>& args,
             const landBranchData& data) {
  ensureRepo(seams);
  if (args.size() > 1) {
    term::Fatalln(seams, {"Specify exactly one branch to land changes from."});
  }
  landEngine e;
  if (!data.revisionId.empty()) {
    e.diffNumber = data.revisionId;
    // Accepts "D12" and "12" alike and keeps "12"; "Dx" leaves "x" and is refused.
    if (e.diffNumber[0] == 'D') e.diffNumber.erase(0, 1);
    if (!IsDecimal(e.diffNumber)) term::Fatalln(seams, {"Check revision ID"});
  }
  e.branchName = args.empty() ? "" : args.front();
  information info = infoPhab(seams);
  if (e.branchName.empty()) {
    e.branchName = gitBranch(seams);
  } else {
    term::Println(seams, {"Landing branch", e.branchName});
  }
  Result<std::string> url = runGit(seams, {"ls-remote", "--get-url", "origin"});
  if (!url.ok()) {
    term::Fatalln(seams, {"ERROR COMMAND : git ls-remote --get-url origin",
                          ErrorText(url.error())});
  }
  (void)repositoryQueryApi(
      seams, {{"remoteURIs[]", DropTrailingNewlines(url.value())}});
  // Copied before the two lookups below, which take a value that is not empty as the user's
  // choice.
  e.targetOnto = data.onto;
  e.targetRemote = data.remote;
  e.sourceRef = e.branchName;
  e.phabinfo = &info;
  e.squash = data.squash;
  e.merge = data.merge;
  e.preview = data.preview;
  e.keep_branch = data.keep_branch;
  getEngineOnto(seams, e);
  getRemoteOnto(seams, e);
  // Needs both lookups done: "origin" and "master" give "origin/master".
  e.targetFullRef = DropOneNewline(e.targetRemote + "/" + e.targetOnto);
  // Guards the user's uncommitted edits: execute switches branches and, after a failed merge,
  // resets hard, which would throw them away.
  requireCleanWorkingCopy(seams, info);
  execute(seams, e);
  seams.exiter->Exit(0);
}

}  // namespace quorin::review

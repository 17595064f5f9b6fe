/*
 * Applies the patch of a revision or of a single diff to the working copy and, unless told
 * otherwise, commits it on a branch of its own. runPatch drives the steps: it queries the server,
 * picks one diff, tries to get the diff's base commit, makes the branch, applies the patch and
 * commits. From the moment the branch is about to be made, a PatchRollback object guards the
 * working copy and undoes the work unless Done() is reached. The steps share seams.cwd, which is
 * the repository root during the run.
 */
#include "quorin/review/git_patch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "quorin/review/clean_working_copy.h"
#include "quorin/review/git_diff.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/git_remote_call.h"
#include "quorin/review/server_patch.h"
#include "quorin/review/working_copy.h"
#include "quorin/sys/interrupts.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/strings.h"
#include "quorin/util/temp_file.h"

namespace quorin::review {
namespace {

// Accepts an optional sign and digits, 18 characters at most. The longest value,
// 999999999999999999, fits in a long long, so stoll cannot throw for its size. "+7" gives 7, while
// "", "-" and "12a" give nothing.
std::optional<long long> DecimalNumber(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t start = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    // The cast matters for bytes above 127: isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  return std::stoll(text);
}

// Closes the stream before testing it, so that an error that shows up only when the buffer is
// written out counts as a failure too. Binary mode keeps the line ends of a patch as they are.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// The closed revision that holds `commit`, if the server knows one.
std::optional<std::string> loadRevisionFromHash(Seams& seams,
                                                const std::string& commit) {
  // The query wants a JSON list of pairs as text: for commit abc it is [["gtcm","abc"]].
  nlohmann::json pairs = nlohmann::json::array();
  pairs.push_back(nlohmann::json::array({"gtcm", commit}));
  std::optional<std::string> found;
  for (const DiffResult& revision :
       differentialQueryApi(seams, {{"commitHashes", pairs.dump()}})) {
    // If several revisions match, the last one returned wins.
    if (revision.status == "3") found = revision.id;
  }
  return found;
}

std::string Describe(Seams& seams, const std::string& commit) {
  std::optional<std::string> revision = loadRevisionFromHash(seams, commit);
  return revision.has_value() ? commit + " \\ D" + *revision : commit;
}

// Returns without a word if the diff names no base or the base is already here. Otherwise it
// fetches and looks again, and asks the user only if the commit is still not found. A yes lets the
// run go on, and createBranch then starts from the current HEAD.
void sanityCheck(Seams& seams, const QueriedDiff& diff) {
  const std::string& base = diff.sourceControlBaseRevision;
  if (base.empty() || hasLocalCommit(seams, base)) return;
  term::Println(seams, {"Commit " + base +
                        " and its ancestors are not present in your working "
                        "copy. Trying by fetching..."});
  const std::string remote = RemoteOfBranch(seams, gitBranch(seams));
  RemoteOutcome fetched = runGitRemote(
      seams, {remote, "fetching to find commit " + base}, {"fetch"});
  if (fetched.timed_out) term::Errorln(seams, {fetched.failure});
  // A failed fetch does not end the run, because the user can still choose to apply the patch to
  // the current state.
  if (!fetched.ok) term::Errorln(seams, {"Failed to fetch"});
  if (hasLocalCommit(seams, base)) return;
  Result<std::string> head = execLocal(seams, "git rev-parse HEAD");
  if (!head.ok()) term::Fatalln(seams, {"ERROR COMMAND :  git rev-parse HEAD"});
  const std::string prompt =
      "This diff is against commit " + Describe(seams, base) +
      ", but the commit is nowhere in the working copy. Try to apply it "
      "against the current working copy state? (" +
      Describe(seams, DropOneNewline(head.value())) + ")";
  if (!term::Ask(seams, prompt, false)) {
    term::Fatalln(seams, {"User aborted the workflow"});
  }
}

// Tries up to five names. For revision 12 they are quorinpatch-D12, then quorinpatch-D12_1 up to
// quorinpatch-D12_4. The branch starts at the diff's base commit if there is one and it is
// present, else at the current HEAD.
std::string createBranch(Seams& seams, const QueriedDiff& diff,
                         bool basePresent) {
  const std::string baseName = "quorinpatch-D" + diff.revisionID;
  const std::string& base = diff.sourceControlBaseRevision;
  // The test for an empty base is needed besides basePresent, since hasLocalCommit looks at HEAD
  // when it is given an empty commit.
  const bool atBase = !base.empty() && basePresent;
  std::string name = baseName;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    bool made = atBase ? execLocal(seams, "git checkout -b", {name, base}).ok()
                       : runGit(seams, {"checkout", "-b", name}).ok();
    if (made) {
      term::Println(seams, {"Created and checked out branch : ", name});
      return name;
    }
    term::Println(seams, {name, atBase ? " already exist; Trying a new name"
                                       : " already exist"});
    name = baseName + "_" + std::to_string(attempt);
  }
  if (atBase) term::Fatalln(seams, {"failed to create new branch"});
  term::Fatalln(seams,
                {"ERROR : quorin was unable to automagically make a name for "
                 "this patch. Please clean up your working copy and try "
                 "again."});
}

// An interrupt recorded while the patch is being made ends the run at the
// next step, so that the rollback can put things back.
void StopIfInterrupted(Seams& seams) {
  if (!sys::InterruptRequested()) return;
  term::Errorln(seams, {"Interrupted."});
  seams.exiter->Exit(1);
}

// The message for a diff that was never attached to a revision: the
// messages of the commits it was made from (its "local:commits"), oldest
// first, else a line naming the diff.
std::string MessageOfDiff(const std::string& diffId, const QueriedDiff& diff) {
  // Parsing without exceptions gives a discarded value for bad JSON. That is not an object, so the
  // message falls back to "Apply diff" and the id.
  nlohmann::json properties =
      nlohmann::json::parse(diff.properties, nullptr, false);
  std::vector<std::pair<std::string, std::string>> commits;  // time, message
  if (properties.is_object() && properties.contains("local:commits")) {
    nlohmann::json local = properties["local:commits"];
    // The entry may itself be JSON packed in a string, which takes a second parse.
    if (local.is_string()) {
      local = nlohmann::json::parse(local.get<std::string>(), nullptr, false);
    }
    if (local.is_object()) {
      for (const auto& [hash, commit] : local.items()) {
        if (!commit.is_object()) continue;
        auto text = [&commit](const char* key) {
          auto it = commit.find(key);
          return it != commit.end() && it->is_string() ? it->get<std::string>()
                                                       : std::string();
        };
        std::string message = util::TrimSpace(text("message"));
        // Commits without a message are skipped. One without a time gets "" and so sorts first.
        if (!message.empty()) commits.emplace_back(text("time"), message);
      }
    }
  }
  std::stable_sort(commits.begin(), commits.end(),
                   [](const auto& a, const auto& b) {
                     // Orders the times as numbers without converting them: the shorter text is
                     // the smaller number, so "999" comes before "1000", which a plain text
                     // comparison would turn round. This relies on there being no leading zeros.
                     return a.first.size() != b.first.size()
                                ? a.first.size() < b.first.size()
                                : a.first < b.first;
                   });
  std::string message;
  for (const auto& [time, text] : commits) {
    message += (message.empty() ? "" : "\n\n") + text;
  }
  if (message.empty()) message = "Apply diff " + diffId;
  return message + "\n";
}

// Puts the working copy back where the run found it (branch, HEAD, index
// and files) unless the run got as far as it was meant to: a refused patch,
// a fatal end or an interrupt never leaves a half-applied patch branch.
class PatchRollback {
 public:
  PatchRollback(Seams& seams, std::string startBranch)
      : seams_(seams), startBranch_(std::move(startBranch)) {
    Result<std::string> head = execLocal(seams_, "git rev-parse --verify HEAD");
    // In a repository without commits this stays empty, and Restore then leaves out the steps that
    // need a commit.
    if (head.ok()) startCommit_ = head.value();
  }
  PatchRollback(const PatchRollback&) = delete;
  PatchRollback& operator=(const PatchRollback&) = delete;
  ~PatchRollback() {
    if (armed_) Restore();
  }

  void BranchMade(const std::string& name) { patchBranch_ = name; }
  // The untracked files before git apply runs, so that what it leaves (a
  // part of the patch, ".rej" files) can be told from the user's own.
  void NoteUntracked() { untracked_ = Untracked(); }
  void Done() { armed_ = false; }

 private:
  // Paths are relative to seams.cwd and only files below it are listed, so it must be the
  // repository root to see the whole working copy. Files that the ignore rules match are not
  // listed, and so Restore does not remove them.
  std::vector<std::string> Untracked() {
    Result<std::string> out =
        execLocal(seams_, "git ls-files --others --exclude-standard");
    return out.ok() ? util::Split(out.value(), '\n')
                    : std::vector<std::string>{};
  }

  void Restore() {
    armed_ = false;
    // The results of the next two commands are ignored on purpose: the abort fails whenever no
    // cherry-pick is under way, which is the usual case. The reset clears half-applied changes
    // that could otherwise stop the checkout below.
    term::Println(seams_, {"Restoring local state"});
    (void)execLocal(seams_, "git cherry-pick --abort");
    (void)execLocal(seams_, "git reset --hard -q");
    // Unset if the run ended before git apply. Nothing is removed then, as no patch file can have
    // been left.
    if (untracked_.has_value()) {
      // What git apply left that did not exist before: files of a patch
      // applied in part, and its ".rej" files.
      for (const std::string& path : Untracked()) {
        if (!path.empty() && std::find(untracked_->begin(), untracked_->end(),
                                       path) == untracked_->end()) {
          std::remove((seams_.cwd + "/" + path).c_str());
        }
      }
    }
    // A start branch called "HEAD" means that no branch was checked out, so there is just the
    // commit to go back to.
    const std::string& back =
        startBranch_ == "HEAD" ? startCommit_ : startBranch_;
    // From here on a step runs only if the one before it worked. The "--" makes git take the name
    // as a revision and not as a file.
    bool ok =
        back.empty() || execLocal(seams_, "git checkout -q", {back, "--"}).ok();
    if (ok && !startCommit_.empty()) {
      ok = execLocal(seams_, "git reset --hard -q", {startCommit_, "--"}).ok();
    }
    // Comes last because git does not delete the branch that is checked out. -D is needed since
    // the patch commit is not merged anywhere.
    if (ok && !patchBranch_.empty() && patchBranch_ != startBranch_) {
      ok = execLocal(seams_, "git branch -D", {patchBranch_}).ok();
    }
    if (!ok) {
      term::Errorln(
          seams_,
          {"Restoring local state failed: check out " +
           (back.empty() ? std::string("your branch") : back) + " and delete " +
           (patchBranch_.empty() ? std::string("the patch branch")
                                 : patchBranch_) +
           " by hand."});
    }
  }

  Seams& seams_;
  std::string startBranch_, startCommit_, patchBranch_;
  std::optional<std::vector<std::string>> untracked_;
  bool armed_ = true;
};

}  // namespace

// Asks git to print the commit's hash; success with some output means it is present. For an empty
// commit the command falls back to HEAD, so the answer is then true in a repository that has a
// commit.
bool hasLocalCommit(Seams& seams, const std::string& commit) {
  Result<std::string> out =
      commit.empty()
          ? execLocal(seams, "git show -s --format=%H --")
          : execLocal(seams, "git show -s --format=%H", {commit, "--"});
  return out.ok() && !out.value().empty();
}

// Picks the diff with the highest id, compared as a number: of "9" and "10" it takes "10",
// although text order puts "9" last. An id that is not a number ends the run.
std::string ChooseDiff(Seams& seams, const diffQuery& bundle) {
  std::string chosen;
  long long best = 0;
  for (const auto& [id, diff] : bundle.result) {
    std::optional<long long> number = DecimalNumber(id);
    if (!number.has_value())
      term::Fatalln(seams, {"Bundle not found.Try again"});
    // The test on chosen lets the first diff in whatever its number, so best needs no special
    // starting value.
    if (chosen.empty() || *number > best) {
      chosen = id;
      best = *number;
    }
  }
  // No diff at all would make an empty patch that git refuses with a
  // confusing message; say what happened instead.
  if (chosen.empty()) term::Fatalln(seams, {"Bundle not found.Try again"});
  return chosen;
}

// The order of the steps matters: checks and questions come first, while nothing has been changed,
// and the rollback is set up just before the first change to branches or files.
void runPatch(Seams& seams, const std::vector<std::string>& args,
              const PatchOptions& options) {
  ensureRepo(seams);
  // True when both sources are given or neither is, and both are refused.
  if (args.empty() == options.diff.empty()) {
    term::Fatalln(seams, {"`D12345` or `--diff <diff_id>` Choose exactly one "
                          "patch source."});
  }
  information info = infoPhab(seams);
  const std::string startDir = seams.cwd;
  auto root = info.workingCopy.find("vcsRoot");
  if (root == info.workingCopy.end() || root->second.empty()) {
    term::Fatalln(seams, {"Failed to patch"});
  }
  // git apply skips files outside the current directory, so the run moves to the root in case it
  // was started in a subdirectory.
  seams.cwd = root->second;
  std::string diffNumber;
  if (args.size() == 1) {
    diffNumber = args[0];
    if (!diffNumber.empty() && diffNumber[0] == 'D') diffNumber.erase(0, 1);
  } else if (args.size() > 1) {
    // diffNumber stays empty here, so the number check further down ends the run.
    term::Errorln(seams, {"Provide one revision id"});
  }
  const std::string startBranch = gitBranch(seams);
  diffQuery bundle;
  if (!options.diff.empty()) {
    if (!DecimalNumber(options.diff)) {
      term::Fatalln(seams, {"Provide correct diff id"});
    }
    bundle = differentialQueryDiffsApi(seams, {{"ids[]", options.diff}});
  } else {
    if (!DecimalNumber(diffNumber)) {
      term::Fatalln(seams, {"Provide correct Revision id"});
    }
    // A revision can have several diffs, one per update; ChooseDiff takes the newest by its
    // number.
    bundle = differentialQueryDiffsApi(seams, {{"revisionIDs[]", diffNumber}});
  }
  const std::string diffId = ChooseDiff(seams, bundle);
  const QueriedDiff& diff = bundle.result.at(diffId);
  // Must come before the rollback is set up: Restore resets hard, which would throw away the
  // user's uncommitted changes.
  requireCleanWorkingCopy(seams, info);
  if (!options.force) sanityCheck(seams, diff);
  // Looked up after sanityCheck, whose fetch may just have brought the commit in. With force there
  // was no fetch, and a missing base means working from the current HEAD.
  const bool basePresent =
      hasLocalCommit(seams, diff.sourceControlBaseRevision);
  // Until the patch is in place, Ctrl-C and the like are recorded instead
  // of ending the process half way; the rollback (destroyed first) then
  // puts the user back.
  sys::InterruptsDeferred defer;
  PatchRollback rollback(seams, startBranch);
  // A branch is made even with nobranch if the patch is to be committed and its base is here. It
  // is then a temporary one: the patch is committed on its base and cherry-picked onto the start
  // branch below.
  if (!options.nobranch || (!options.nocommit && basePresent)) {
    rollback.BranchMade(createBranch(seams, diff, basePresent));
  }
  StopIfInterrupted(seams);
  Result<util::TempFile> patchFile = util::TempFile::Create("patch_");
  if (!patchFile.ok() ||
      !WriteText(patchFile.value().path(), gitpatch(seams, bundle, diffId))) {
    term::Fatalln(seams, {"Failed to create tmp file"});
  }
  rollback.NoteUntracked();
  // --index stages the changes as well, so the commit needs no git add. --reject applies the hunks
  // that fit and writes the others to ".rej" files, but git still reports failure, and the
  // rollback then clears up both.
  Result<std::string> applied = execLocalWithReason(
      seams, "git apply --whitespace nowarn --index --reject --",
      {patchFile.value().path()});
  // Checked before the result, so that an apply cut short by Ctrl-C is reported as an interrupt
  // and not as a bad patch.
  StopIfInterrupted(seams);
  if (!applied.ok()) {
    term::Fatalln(seams, {"Patch Failed", ErrorText(applied.error())});
  }
  RemoteOutcome submodules =
      runGitRemote(seams,
                   {RemoteOfBranch(seams, gitBranch(seams)),
                    "updating submodules from their remotes"},
                   {"submodule", "update", "--init", "--recursive"});
  const std::string author =
      diff.authorName.empty() ? ""
                              : diff.authorName + " <" + diff.authorEmail + ">";
  // A diff never attached to a revision has no revision message: its own
  // commits' messages stand in.
  const std::string message =
      diff.revisionID.empty()
          ? MessageOfDiff(diffId, diff)
          : getCommitMessageApi(seams, {{"revision_id", diff.revisionID}});
  if (!options.nocommit) {
    Result<util::TempFile> messageFile = util::TempFile::Create("patch_commit");
    if (!messageFile.ok() || !WriteText(messageFile.value().path(), message)) {
      term::Fatalln(seams, {"ERROR : Failed to patch",
                            messageFile.ok() ? "cannot write the message file"
                                             : ErrorText(messageFile.error())});
    }
    // Without an author the user's own identity is used rather than an
    // empty one git refuses.
    std::vector<std::string> commit = {"commit"};
    // Passed as a single argument in git's form, such as "Ann <ann@host>", so blanks in the name
    // need no quoting.
    if (!author.empty()) commit.push_back("--author=" + author);
    commit.insert(commit.end(), {"-F", messageFile.value().path(), "--"});
    Result<std::string> committed = runGitWithReason(seams, commit);
    StopIfInterrupted(seams);
    if (!committed.ok()) {
      term::Fatalln(seams, {"ERROR : The patch applied but git did not commit "
                            "it, so nothing was committed:",
                            ErrorText(committed.error())});
    }
  }
  // The same condition that made the temporary branch despite nobranch. Cherry-picking lets git
  // merge the change into newer code, where the bare patch might not apply.
  if (options.nobranch && !options.nocommit && basePresent) {
    // Read back from git because createBranch may have added a number to the name. It must be read
    // before the checkout leaves the branch.
    const std::string patchBranch = gitBranch(seams);
    if (!execLocal(seams, "git checkout", {startBranch}).ok()) {
      term::Fatalln(seams, {"ERROR COMMAND : git checkout " + startBranch});
    }
    Result<std::string> picked =
        execLocalWithReason(seams, "git cherry-pick", {patchBranch});
    if (!picked.ok()) {
      term::Fatalln(seams, {"Cherry Pick Failed!", ErrorText(picked.error())});
    }
    (void)execLocal(seams, "git branch -D", {patchBranch});
  }
  // Nothing after this may need undoing. Fatal ends and interrupts above it still go through
  // Restore.
  rollback.Done();
  if (!submodules.ok) {
    // The patch itself is in place (and committed unless asked not to); a
    // retry would only make a second branch with a second copy of it.
    term::Errorln(
        seams, {"WARNING : The patch is applied, but its submodules were not "
                "updated:",
                submodules.failure,
                "Run `git submodule update --init --recursive` once they can "
                "be reached."});
  }
  term::Successln(seams, {"PATCH SUCCESSFUL"});
  seams.cwd = startDir;
}

}  // namespace quorin::review

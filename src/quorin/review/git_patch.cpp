#include "quorin/review/git_patch.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "quorin/review/clean_working_copy.h"
#include "quorin/review/git_diff.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/git_remote_call.h"
#include "quorin/review/server_patch.h"
#include "quorin/review/working_copy.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/temp_file.h"

namespace quorin::review {
namespace {

std::optional<long long> DecimalNumber(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t start = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  return std::stoll(text);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// The closed revision that holds `commit`, if the server knows one.
std::optional<std::string> loadRevisionFromHash(Seams& seams,
                                                const std::string& commit) {
  nlohmann::json pairs = nlohmann::json::array();
  pairs.push_back(nlohmann::json::array({"gtcm", commit}));
  std::optional<std::string> found;
  for (const DiffResult& revision :
       differentialQueryApi(seams, {{"commitHashes", pairs.dump()}})) {
    if (revision.status == "3") found = revision.id;
  }
  return found;
}

std::string Describe(Seams& seams, const std::string& commit) {
  std::optional<std::string> revision = loadRevisionFromHash(seams, commit);
  return revision.has_value() ? commit + " \\ D" + *revision : commit;
}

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

std::string createBranch(Seams& seams, const QueriedDiff& diff,
                         bool basePresent) {
  const std::string baseName = "quorinpatch-D" + diff.revisionID;
  const std::string& base = diff.sourceControlBaseRevision;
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

}  // namespace

bool hasLocalCommit(Seams& seams, const std::string& commit) {
  Result<std::string> out =
      commit.empty()
          ? execLocal(seams, "git show -s --format=%H --")
          : execLocal(seams, "git show -s --format=%H", {commit, "--"});
  return out.ok() && !out.value().empty();
}

std::string ChooseDiff(Seams& seams, const diffQuery& bundle) {
  std::string chosen;
  long long best = 0;
  for (const auto& [id, diff] : bundle.result) {
    std::optional<long long> number = DecimalNumber(id);
    if (!number.has_value())
      term::Fatalln(seams, {"Bundle not found.Try again"});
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

void runPatch(Seams& seams, const std::vector<std::string>& args,
              const PatchOptions& options) {
  ensureRepo(seams);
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
  seams.cwd = root->second;
  std::string diffNumber;
  if (args.size() == 1) {
    diffNumber = args[0];
    if (!diffNumber.empty() && diffNumber[0] == 'D') diffNumber.erase(0, 1);
  } else if (args.size() > 1) {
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
    bundle = differentialQueryDiffsApi(seams, {{"revisionIDs[]", diffNumber}});
  }
  const std::string diffId = ChooseDiff(seams, bundle);
  const QueriedDiff& diff = bundle.result.at(diffId);
  requireCleanWorkingCopy(seams, info);
  if (!options.force) sanityCheck(seams, diff);
  const bool basePresent =
      hasLocalCommit(seams, diff.sourceControlBaseRevision);
  if (!options.nobranch || (!options.nocommit && basePresent)) {
    createBranch(seams, diff, basePresent);
  }
  Result<util::TempFile> patchFile = util::TempFile::Create("patch_");
  if (!patchFile.ok() ||
      !WriteText(patchFile.value().path(), gitpatch(seams, bundle, diffId))) {
    term::Fatalln(seams, {"Failed to create tmp file"});
  }
  Result<std::string> applied =
      execLocal(seams, "git apply --whitespace nowarn --index --reject --",
                {patchFile.value().path()});
  if (!applied.ok()) {
    term::Fatalln(seams, {"Patch Failed", ErrorText(applied.error())});
  }
  RemoteOutcome submodules =
      runGitRemote(seams,
                   {RemoteOfBranch(seams, gitBranch(seams)),
                    "updating submodules from their remotes"},
                   {"submodule", "update", "--init", "--recursive"});
  if (!submodules.ok) {
    term::Errorln(seams, {"ERROR : git submodule update --init --recursive"});
  }
  const std::string author =
      diff.authorName.empty() ? ""
                              : diff.authorName + " <" + diff.authorEmail + ">";
  // A diff never attached to a revision has no revision id: asking for the
  // message of revision "" fails, so the server's empty template is asked for.
  Params messageParams = {{"revision_id", diff.revisionID}};
  if (diff.revisionID.empty()) messageParams["revision_id"] = std::nullopt;
  const std::string message = getCommitMessageApi(seams, messageParams);
  if (!options.nocommit) {
    Result<util::TempFile> messageFile = util::TempFile::Create("patch_commit");
    if (!messageFile.ok() || !WriteText(messageFile.value().path(), message)) {
      term::Fatalln(seams, {"ERROR : Failed to patch",
                            messageFile.ok() ? "cannot write the message file"
                                             : ErrorText(messageFile.error())});
    }
    (void)runGit(seams, {"commit", "--author=" + author, "-F",
                         messageFile.value().path(), "--"});
  }
  if (options.nobranch && !options.nocommit && basePresent) {
    const std::string patchBranch = gitBranch(seams);
    if (!execLocal(seams, "git checkout", {startBranch}).ok()) {
      term::Fatalln(seams, {"ERROR COMMAND : git checkout " + startBranch});
    }
    if (!execLocal(seams, "git cherry-pick", {patchBranch}).ok()) {
      term::Fatalln(seams, {"Cherry Pick Failed!"});
    }
    (void)execLocal(seams, "git branch -D", {patchBranch});
  }
  if (!submodules.ok) {
    term::Fatalln(seams, {"ERROR : Failed to patch", submodules.failure});
  }
  term::Successln(seams, {"PATCH SUCCESSFUL"});
  seams.cwd = startDir;
}

}  // namespace quorin::review

/*
 * Sends the commits between a base and the head for review, as a new revision or as another diff
 * of an existing one. RunGitDiff checks the origin's host, puts the requested range into one
 * information object and hands that to diffCreate or diffUpdate; with neither flag given,
 * autoDetect decides between them. Both paths go through SendDiff, because the build targets and
 * the commit property can only be attached once the diff has its ids. Both also work from the
 * repository root until they return.
 */
#include "quorin/review/git_diff.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorin/login/store.h"
#include "quorin/review/change_records.h"
#include "quorin/review/clean_working_copy.h"
#include "quorin/review/commit_message.h"
#include "quorin/review/conduit.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/revision_lookup.h"
#include "quorin/review/revision_message.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

// The size test has to come first: the subtraction is unsigned and would wrap round for a tail
// longer than the text.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Works in the repository root for as long as it lives.
class InRoot {
 public:
  // The member initializer copies seams.cwd before the body overwrites it, so the destructor still
  // knows the caller's directory. Only this field changes; git follows it because each run takes
  // its directory from seams.cwd.
  InRoot(Seams& seams, const information& info)
      : seams_(seams), previous_(seams.cwd) {
    seams_.cwd = info.Root();
  }
  // Covers early returns too, such as diffUpdate leaving when no diff id came back.
  ~InRoot() { seams_.cwd = previous_; }
  // A copy would set the directory back a second time, at a moment the first object knows nothing
  // of.
  InRoot(const InRoot&) = delete;
  InRoot& operator=(const InRoot&) = delete;

 private:
  Seams& seams_;
  std::string previous_;
};

// Sends the range's changes as a diff with its commits and build targets;
// the diff's id and PHID.
messageDiffCreate SendDiff(Seams& seams, information& info,
                           std::unique_ptr<EarlyDiff> early = nullptr) {
  // Ownership of the early diff ends here. It is null on the update path, which starts none.
  DiffRecord record = generateChanges(seams, info, std::move(early));
  messageDiffCreate diff = createDiffApi(seams, record.params, record.changes);
  // The build targets are looked up by PHID, so an empty one skips this step; the commit property
  // goes by the diff's id instead.
  if (!diff.phid.empty()) updateAutotargets(seams, diff.phid);
  updateLocalDiffProperty(seams, info, diff.diffid);
  return diff;
}

}  // namespace

std::string RemoteHost(const std::string& url) {
  std::string host = url;
  size_t at = host.find("://");
  if (at != std::string::npos) host = host.substr(at + 3);
  at = host.find('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  at = host.find(':');
  if (at != std::string::npos) host = host.substr(0, at);
  at = host.find('/');
  if (at != std::string::npos) host = host.substr(0, at);
  return host;
}

void ensureRepo(Seams& seams) {
  // With --get-url git only prints the address, after applying any insteadOf rewriting from its
  // configuration, and does not contact the remote.
  Result<std::string> url = execLocal(seams, "git ls-remote --get-url origin");
  if (!url.ok()) term::Fatalln(seams, {"Unsupported Git Hosting provider."});
  const std::string host = RemoteHost(util::TrimSpace(url.value()));
  const login::Auth auth = login::GetAuthOrDie(seams);
  for (const std::string& base :
       {auth.Network.TeamUrls.BaseAddr, auth.Network.PublicUrls.BaseAddr}) {
    // The added dot makes the match stop at a label boundary: with base "onebox.test",
    // "git.onebox.test" passes, while "myonebox.test" and "onebox.test.evil.test" do not. The bare
    // base itself does not match either.
    if (!base.empty() && EndsWith(host, "." + base)) return;
  }
  term::Fatalln(seams,
                {"Unsupported Git Hosting provider, or Check your login"});
}

std::string autoDetect(Seams& seams, information& info) {
  // The filters leave only open revisions written by the logged-in user. A lookup without a value
  // counts the same as an empty list, and RunGitDiff then creates a revision.
  auto found = loadWorkingCopyDifferentialRevisions(
      seams, info,
      {{"status", "status-open"},
       {"authors[]", login::GetAuthOrDie(seams).Phid}});
  if (!found.has_value() || found->empty()) return "";
  if (found->size() == 1) return (*found)[0].id;
  term::Println(seams,
                {"There are several revisions which match the working copy\n"});
  for (const DiffResult& revision : *found) {
    term::Println(seams, {"\t- D" + revision.id + ": " + revision.title});
  }
  term::Println(seams,
                {"Use --update to choose one, or --create to create a new "
                 "revision."});
  seams.exiter->Exit(1);
  return "";
}

void updateLocalDiffProperty(Seams& seams, information& info,
                             const std::string& diff_id) {
  // The property is one object keyed by commit hash, and the hash comes from the record's own
  // "commit" field, not from the key of the map that is walked.
  nlohmann::json commits = nlohmann::json::object();
  for (auto& [key, record] : localCommiteInformation(seams, info)) {
    nlohmann::json value = nlohmann::json::object();
    for (auto& [name, text] : record) {
      std::string field = text;
      // A newline in front of the hash would end up in both the key and the value; "\nabc" is
      // stored as "abc".
      if (name == "commit" && !field.empty() && field[0] == '\n') {
        field.erase(0, 1);
      }
      value[name] = field;
    }
    // Copied out before the move below empties the value.
    const std::string hash = value["commit"];
    commits[hash] = std::move(value);
  }
  std::string data;
  try {
    // Strict handling throws on text that is not valid UTF-8, as a commit message in another
    // encoding may be, so the run ends here and no altered text is sent.
    data =
        commits.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    term::Fatalln(seams, {"failed to update Local diff property", e.what()});
  }
  setDiffPropertyApi(seams, "local:commits", diff_id, data);
}

void updateAutotargets(Seams& seams, const std::string& diff_phid) {
  harbormasterQueryAutotargets targets =
      harbormasterQueryAutotargetsApi(seams, diff_phid);
  // Each target is reported by itself, and an empty PHID means there is none to report to. The
  // "[]" sends the pass with an empty result list.
  if (!targets.lint.empty()) {
    harbormasterSendmessageApi(
        seams,
        {{"buildTargetPHID", targets.lint}, {"lint", "[]"}, {"type", "pass"}});
  }
  if (!targets.unit.empty()) {
    harbormasterSendmessageApi(
        seams,
        {{"buildTargetPHID", targets.unit}, {"type", "pass"}, {"unit", "[]"}});
  }
}

void diffCreate(Seams& seams, information& info) {
  InRoot in_root(seams, info);
  // Has to be settled before the early diff starts, since that is given the base commit as its
  // argument.
  if (info.BaseCommit().empty()) {
    buildBaseCommit(seams, info, info.run.symbolicBaseCommit);
  }
  // The diff is the longest step, and needs nothing of the next ones unless
  // they commit: it runs while the working copy is checked and the message
  // written.
  std::unique_ptr<EarlyDiff> early = EarlyDiff::Start(
      seams, info.BaseCommit(),
      info.run.headHash.empty() ? info.Head() : info.run.headHash);
  requireCleanWorkingCopy(seams, info);
  // No revision exists yet, so the number passed is "0".
  parseCommite parsed = buildCommitMessage(seams, info, "0", "create");
  revisions revision = buildRevisionFromCommitMessage(seams, info, parsed);
  messageDiffCreate diff = SendDiff(seams, info, std::move(early));
  // The id is known only after the diff has been sent, and createRevisionApi needs it in the
  // revision.
  revision.diffid = diff.diffid;
  createRevisionApi(seams, revision);
  // Asked for after the revision exists, so that the text can name it. Amending HEAD with this
  // message leaves the "Differential Revision:" line in the commit, by which a later run without
  // flags finds the revision again.
  const std::string message = getCommitMessageApi(
      seams, {{"revision_id", revision.result.revisionid}, {"edit", "false"}});
  term::Println(seams, {"Updating commit message"});
  ammendCommit(seams, message);
  term::Println(seams, {" Revision URI : ", revision.result.uri});
}

void diffUpdate(Seams& seams, information& info, const std::string& value) {
  std::string error;
  // Checked before anything else, so a malformed argument ends the run with no editor opened and
  // nothing sent.
  const std::string number = RevisionNumberFromArgument(value, &error);
  if (!error.empty()) term::Fatalln(seams, {error});
  info.run.diffNumber = number;
  InRoot in_root(seams, info);
  checkGitFolder(seams, info.Root() + "/.git/velmora", "update-messages.json");
  requireCleanWorkingCopy(seams, info);
  revisions revision;
  if (number != "0") {
    parseCommite parsed = buildCommitMessage(seams, info, number, "update");
    revision = buildRevisionFromCommitMessage(seams, info, parsed);
  }
  // This can wait until after the message, unlike in diffCreate, because no early diff is waiting
  // for the base.
  if (info.BaseCommit().empty()) {
    buildBaseCommit(seams, info, info.run.symbolicBaseCommit);
  }
  messageDiffCreate diff = SendDiff(seams, info);
  if (diff.diffid.empty()) return;  // the comment stays for the next run
  revision.diffid = diff.diffid;
  UpdateRevisionApi(seams, revision, number);
  term::Println(seams, {"Updated an existing Differential revision :\n ",
                        revision.result.uri});
  // Comes last, so that a run ending at an earlier step keeps the typed comment.
  ForgetUpdateComment(seams, info, std::to_string(revision.fields.revisionID));
}

void RunGitDiff(Seams& seams, const std::string& base, const std::string& head,
                bool create, bool update_given, const std::string& update) {
  // Goes first, so that a repository hosted elsewhere ends the run before any of its changes are
  // sent.
  ensureRepo(seams);
  information info = infoPhab(seams);
  info.run.symbolicBaseCommit = base;
  info.run.head = head;
  info.run.createDiff = create;
  // `create` wins if both flags are set.
  if (create) {
    diffCreate(seams, info);
  } else if (update_given) {
    diffUpdate(seams, info, update);
  } else {
    const std::string id = autoDetect(seams, info);
    if (id.empty()) {
      diffCreate(seams, info);
    } else {
      // autoDetect returns a bare id such as "12"; the "D" gives it the form of an --update value.
      diffUpdate(seams, info, "D" + id);
    }
  }
  seams.exiter->Exit(0);
}

}  // namespace quorin::review

#include "quorin/review/local_state.h"

#include <algorithm>
#include <vector>

#include "quorin/review/git_exec.h"
#include "quorin/review/git_remote_call.h"
#include "quorin/review/upstream_path.h"
#include "quorin/term/printer.h"

namespace quorin::review {
namespace {

// "git checkout %s --": an empty ref drops out of the split command text.
Result<std::string> CheckoutRef(Seams& seams, const std::string& ref) {
  if (ref.empty()) return execLocal(seams, "git checkout --");
  return execLocal(seams, "git checkout", {ref, "--"});
}

bool RefExists(Seams& seams, const std::string& ref) {
  return execLocal(seams, "git rev-parse --verify", {ref}).ok();
}

// Whether `branch` holds commits that `landed` lacks.
bool IsAhead(Seams& seams, const std::string& landed,
             const std::string& branch) {
  Result<std::string> out =
      execLocal(seams, "git log", {landed + ".." + branch, "--"});
  return out.ok() && !out.value().empty();
}

std::string Value(const LocalState& state, const std::string& key) {
  auto it = state.find(key);
  return it == state.end() ? "" : it->second;
}

}  // namespace

LocalState saveLocalState(Seams& seams) {
  LocalState state;
  Result<std::string> head = execLocal(seams, "git rev-parse HEAD");
  state["localCommit"] = head.ok() ? head.value() : "";
  Result<std::string> ref = execLocal(seams, "git rev-parse --abbrev-ref HEAD");
  if (!ref.ok()) {
    term::Fatalln(seams, {"ERROR COMMAND : git rev-parse --abbrev-ref HEAD"});
  }
  std::string name = DropOneNewline(ref.value());
  state["localRef"] = name == "HEAD" ? "" : name;
  return state;
}

void restoreLocalState(Seams& seams, const LocalState& state) {
  const std::string commit = Value(state, "localCommit");
  bool ok =
      CheckoutRef(seams, Value(state, "localRef")).ok() &&
      (commit.empty()
           ? execLocal(seams, "git reset --hard --").ok()
           : execLocal(seams, "git reset --hard", {commit, "--"}).ok()) &&
      runGit(seams, {"submodule", "update", "--init", "--recursive"}).ok();
  if (!ok) term::Fatalln(seams, {"Restoring local state failed"});
}

LocalStateGuard::~LocalStateGuard() {
  if (!armed_) return;
  armed_ = false;
  const std::string ref = Value(state_, "localRef");
  const std::string commit = Value(state_, "localCommit");
  term::Println(seams_, {"Restoring local state"});
  (void)execLocal(seams_, "git merge --abort");
  bool ok = execLocal(seams_, "git reset --hard -q").ok();
  ok = ok && CheckoutRef(seams_, ref.empty() ? commit : ref).ok();
  if (ok && !commit.empty()) {
    ok = execLocal(seams_, "git reset --hard -q", {commit, "--"}).ok();
  }
  if (!ok) {
    const std::string where = ref.empty() ? commit : ref;
    term::Errorln(seams_, {"Restoring local state failed: run `git checkout " +
                           where + "` and `git reset --hard " + commit +
                           "` to get back to where you started."});
  }
}

void reconcileLocalState(Seams& seams, const LandedState& landed) {
  const std::string localRef = Value(landed.locainfo, "localRef");
  if (localRef != landed.sourceRef) {
    term::Println(seams, {"RESTORE : Switching backto ", localRef});
    restoreLocalState(seams, landed.locainfo);
    return;
  }
  std::string ref;
  UpstreamPath sourcePath = getPathToUpstream(seams, landed.sourceRef);
  if (FindHop(sourcePath, landed.sourceRef) != nullptr) {
    ref = landed.sourceRef;
    if (!RefExists(seams, ref)) {
      term::Println(seams, {"'Local branch", ref,
                            " does not exist, staying on detached HEAD"});
    }
  } else {
    ref = landed.targetOnto;
    if (!RefExists(seams, ref)) {
      term::Println(seams, {"UPDATE : Local branch " + ref +
                            " does not exist, staying on detached HEAD."});
      return;
    }
  }
  UpstreamPath path = getPathToUpstream(seams, ref);
  if (!getCycle(path).empty()) {
    term::Println(seams,
                  {"LOCAL CYCLE : Local branch " + ref +
                   " tracks an upstream but following it leads to a local "
                   "cycle, staying on detached HEAD."});
    return;
  }
  if (!isConnectedToRemote(path)) {
    term::Println(seams, {"UPDATE : Local branch " + ref +
                          " is not connected to a remote, staying on, "
                          "detached HEAD"});
    return;
  }
  const UpstreamHop& last = path.back().second;
  const std::string remoteView = last.remote + "/" + last.name;
  if (remoteView != landed.targetFullRef) {
    term::Println(seams,
                  {"Local branch " + ref + " is connected to a remote " +
                   remoteView + " other than, the target remote " +
                   landed.targetFullRef + ", staying on detached HEAD."});
    return;
  }
  std::vector<std::string> locals = getLocalBranches(path);
  std::reverse(locals.begin(), locals.end());
  std::string aheadOther;
  bool refAhead = false;
  for (const std::string& branch : locals) {
    if (!IsAhead(seams, landed.mergedRef, branch)) continue;
    if (branch == ref) {
      refAhead = true;
    } else if (aheadOther.empty()) {
      aheadOther = branch;
    }
  }
  if (!aheadOther.empty() ||
      (landed.targetOnto != landed.sourceRef && refAhead)) {
    const std::string named = aheadOther.empty() ? ref : aheadOther;
    term::Println(seams, {"UPDATE : Local " + named + " is ahead of remote " +
                          landed.targetFullRef + ". Checking out " + ref +
                          " but not pulling changes"});
    term::Println(seams, {"CHECKOUT : Checking  out " + ref});
    if (!CheckoutRef(seams, ref).ok()) {
      term::Errorln(seams, {"Checkouting Localbranch failed"});
    }
    return;
  }
  std::vector<std::string> pulls;
  for (const std::string& branch : locals) {
    if (branch == ref && refAhead) continue;
    pulls.push_back(branch);
  }
  if (!pulls.empty()) {
    term::Println(
        seams, {"UPDATE : Local " + ref + " tracks target remote " +
                landed.targetFullRef + ", checking out and pulling changes."});
  }
  for (const std::string& branch : pulls) {
    term::Println(seams, {"PULL : Checking out and pulling " + branch});
    (void)CheckoutRef(seams, branch);
    RemoteOutcome pulled = runGitRemote(
        seams, {RemoteOfBranch(seams, branch), "pulling " + branch},
        {"pull", "--"});
    if (pulled.timed_out) term::Errorln(seams, {pulled.failure});
  }
  if (refAhead) {
    term::Println(seams, {"Local " + landed.targetOnto +
                          " landed into remote " + landed.targetFullRef +
                          ", resetting local branch to remote state"});
    (void)CheckoutRef(seams, ref);
    (void)execLocal(seams, "git reset --hard", {landed.targetFullRef, "--"});
  }
}

}  // namespace quorin::review

#pragma once

// git runs that wait on a remote (fetch, push, pull, submodule update). A
// remote that stops answering would hang the run for ever, so each of these
// is bounded by GIT_NETWORK_TIMEOUT_S; when the bound passes, git and the
// ssh it started are killed and the caller gets a message naming the remote.

#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::review {

struct RemoteCall {
  // The remote git talks to, by name; its URL is looked up for messages.
  std::string remote;
  // What the run does, for the time-out message: "pushing the landed commit
  // to master".
  std::string doing;
};

struct RemoteOutcome {
  bool ok = false;
  bool timed_out = false;
  std::string out;  // standard output, trailing newline kept
  // Why it failed: the time-out message, or git's exit status and error
  // output.
  std::string failure;
};

// Runs `git <args>` in the current directory with the pinned configuration
// and the time bound.
RemoteOutcome runGitRemote(Seams& seams, const RemoteCall& call,
                           const std::vector<std::string>& args);

// The remote `branch` pulls from (branch.<name>.remote), "origin" when it
// has none.
std::string RemoteOfBranch(Seams& seams, const std::string& branch);

// `url` with the password of its user part, if any, hidden, so that a
// message never shows a credential kept in a remote's URL.
std::string HidePassword(const std::string& url);

}  // namespace quorin::review

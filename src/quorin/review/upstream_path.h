#pragma once

// Where a local branch's tracking configuration leads: the chain of local
// branches it passes through and the remote branch it ends at, if any.
// `git land` uses it to pick the target and to decide which local branches
// to move after landing.

#include <string>
#include <utility>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::review {

// One step of the chain, recorded under the local branch it starts from.
struct UpstreamHop {
  std::string type;      // "local" or "remote"
  std::string name;      // the upstream branch (on the remote for "remote")
  std::string remote;    // the remote's name, remote hops only
  bool isCycle = false;  // a local hop whose upstream was already recorded
};

// Hops keyed by their starting branch, in the order they were found; the
// last one is the final hop.
using UpstreamPath = std::vector<std::pair<std::string, UpstreamHop>>;

// Follows `branch`'s upstreams until a branch without one, a remote branch
// or a branch already seen. An upstream git names outside refs/heads/ and
// refs/remotes/ is a fatal end.
UpstreamPath getPathToUpstream(Seams& seams, const std::string& branch);

bool isConnectedToRemote(const UpstreamPath& path);
// The chain's branch names followed by the first one again when the chain
// loops back on itself; empty otherwise.
std::vector<std::string> getCycle(const UpstreamPath& path);
std::vector<std::string> getLocalBranches(const UpstreamPath& path);
std::string getRemoteRemoteName(const UpstreamPath& path);

// Records `hop` under `branch`, replacing an earlier hop of that branch in
// place so the order stays the order of first sight.
void RecordHop(UpstreamPath& path, const std::string& branch,
               const UpstreamHop& hop);
// The hop recorded under `branch`, or nullptr.
const UpstreamHop* FindHop(const UpstreamPath& path, const std::string& branch);

}  // namespace quorin::review

#pragma once

// The user's checkout around a landing: saved before the working copy is
// changed, restored after a failure, and reconciled after a successful push
// so the user ends on a sensible branch.

#include <map>
#include <string>
#include <utility>

#include "quorin/util/seams.h"

namespace quorin::review {

// "localCommit": HEAD's hash; "localRef": the checked-out branch, or ""
// when HEAD was detached.
using LocalState = std::map<std::string, std::string>;

LocalState saveLocalState(Seams& seams);

// Checks the saved branch out and resets it to the saved commit; any
// failing step is a fatal end "Restoring local state failed".
void restoreLocalState(Seams& seams, const LocalState& state);

// While armed, puts the saved checkout back (branch, HEAD, index and
// files, after abandoning a merge in progress) when it goes out of scope:
// a run that ends part way, by a failure or an interrupt, leaves the user
// where they started and says so. Never throws; a restore that fails says
// what to do by hand.
class LocalStateGuard {
 public:
  LocalStateGuard(Seams& seams, LocalState state)
      : seams_(seams), state_(std::move(state)) {}
  LocalStateGuard(const LocalStateGuard&) = delete;
  LocalStateGuard& operator=(const LocalStateGuard&) = delete;
  ~LocalStateGuard();
  void Disarm() { armed_ = false; }

 private:
  Seams& seams_;
  LocalState state_;
  bool armed_ = true;
};

// What a landing knows when it reconciles.
struct LandedState {
  std::string sourceRef;      // the landed local branch
  std::string targetOnto;     // the branch landed onto, e.g. master
  std::string targetFullRef;  // its remote-tracking ref, e.g. origin/master
  std::string mergedRef;      // the landed commit
  LocalState locainfo;        // the checkout saved before landing
};

// After a push: back to where the run started when it started elsewhere;
// otherwise onto the landed or the target branch, pulling or resetting the
// local branches that track the target remote branch.
void reconcileLocalState(Seams& seams, const LandedState& landed);

}  // namespace quorin::review

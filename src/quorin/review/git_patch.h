#pragma once

// `quorin git patch`: applies a revision's latest diff (or one given diff)
// from the review server to the working copy, on a branch of its own, and
// commits it with the revision's message and the diff's author.

#include <string>
#include <vector>

#include "quorin/review/conduit.h"
#include "quorin/util/seams.h"

namespace quorin::review {

struct PatchOptions {
  std::string diff;  // --diff
  bool nocommit = false;
  bool nobranch = false;
  bool force = false;
};

void runPatch(Seams& seams, const std::vector<std::string>& args,
              const PatchOptions& options);

// The id of the bundle's newest diff (the largest number); a fatal end
// "Bundle not found.Try again" when an id is no number or there is none.
std::string ChooseDiff(Seams& seams, const diffQuery& bundle);

// Whether git knows `commit` ("git show -s --format=%H <commit> --").
bool hasLocalCommit(Seams& seams, const std::string& commit);

}  // namespace quorin::review

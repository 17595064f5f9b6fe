#pragma once

// Turns the change records of one Differential diff into the git patch text
// that `git apply` takes: git's extended headers per file, text hunks re-cut
// with three lines of context, binary files as "GIT binary patch" literals.

#include <string>
#include <vector>

#include "quorin/review/binary_literal.h"
#include "quorin/review/change.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// The patch text of `changes`, in their order. Ends the process (exit 1)
// when a multicopy has no copy to become its move, or when a hunk offset is
// not a number. `fetch` is called for binary contents held on the server.
//
// A binary change whose old side neither it nor its source record carries
// (arcanist sends none for a binary moved with an edit) gets the old side
// "base:<old path>" as its PHID: `fetch` reads such a side from the diff's
// base commit, where git apply will check it against the working copy.
std::string BuildPatch(Seams& seams, std::vector<Change> changes,
                       const BlobFetcher& fetch);

// The old-side PHID BuildPatch gives a binary change without one.
inline constexpr char kBaseSidePrefix[] = "base:";

}  // namespace quorin::review

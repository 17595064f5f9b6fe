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
std::string BuildPatch(Seams& seams, std::vector<Change> changes,
                       const BlobFetcher& fetch);

}  // namespace quorin::review

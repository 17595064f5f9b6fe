#pragma once

// Which Differential revisions the working copy's commits belong to, and
// which repository of the team the working copy is a clone of.

#include <optional>
#include <vector>

#include "quorin/review/conduit.h"
#include "quorin/review/working_copy.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// The revisions of the review range, sent with the caller's filters
// `params`: those named by the range's revision lines ("ids[k]"), or, when
// no commit names one, those holding one of the range's commit or tree
// hashes ("commitHashes"). Nothing (and no call) when the range is empty.
std::optional<std::vector<DiffResult>> loadWorkingCopyDifferentialRevisions(
    Seams& seams, information& info, Params params);

// The URL of remote origin; a fatal end "ERROR : No remote url found" when
// there is none.
std::string OriginUrl(Seams& seams);

// The team's repositories whose remote URI is the URL of remote origin.
std::vector<RepoInfo> loadProjectRepository(Seams& seams);

}  // namespace quorin::review

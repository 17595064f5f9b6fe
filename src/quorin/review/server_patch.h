#pragma once

// The patch text of a diff held on the review server, with the binary
// contents it keeps there.

#include <string>

#include "quorin/review/binary_literal.h"
#include "quorin/review/conduit.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// Downloads the file `phid` (file.download), announcing it by `name`. A
// download that does not decode prints "Failed to Download" and gives
// empty data.
std::string getBlob(Seams& seams, const std::string& phid,
                    const std::string& name);

// getBlob bound to `seams`, for the patch builder.
BlobFetcher ServerBlobs(Seams& seams);

// The patch text of the diff `diff_id` of `bundle` (a differential.querydiffs
// answer); empty when the bundle has no such diff.
std::string gitpatch(Seams& seams, const diffQuery& bundle,
                     const std::string& diff_id);

}  // namespace quorin::review

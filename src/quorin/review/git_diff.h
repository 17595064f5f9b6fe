#pragma once

// `quorin git diff`: sends the range's commits for review as a new
// Differential revision or as a new diff of an existing one.

#include <string>

#include "quorin/review/working_copy.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// The host of a git remote URL: without "scheme://", "user@", ":port or
// path" and "/path".
std::string RemoteHost(const std::string& url);

// Ends the run unless remote origin is hosted under the login's team or
// public base address.
void ensureRepo(Seams& seams);

// The id of the one open revision of the user that the range belongs to;
// empty when there is none; several end the run with status 1.
std::string autoDetect(Seams& seams, information& info);

void diffCreate(Seams& seams, information& info);
// `value`: "D12" or "12".
void diffUpdate(Seams& seams, information& info, const std::string& value);

// Sends the range's commits as the diff's "local:commits" property.
void updateLocalDiffProperty(Seams& seams, information& info,
                             const std::string& diff_id);
// Reports the diff's lint and unit build targets as passed.
void updateAutotargets(Seams& seams, const std::string& diff_phid);

// The whole command after flag checks: `base` (may be empty) is the start
// of the range, `update` the --update value when given.
void RunGitDiff(Seams& seams, const std::string& base, const std::string& head,
                bool create, bool update_given, const std::string& update);

}  // namespace quorin::review

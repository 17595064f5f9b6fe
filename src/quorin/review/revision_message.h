#pragma once

// The message of a revision for `git diff`: for a new revision, the editor
// loop with the server parsing the text until the required fields are
// there; for an update, the revision's message from the server and the
// update comment the user writes, kept in a scratch file until the update
// has gone through.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/review/conduit.h"
#include "quorin/review/working_copy.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// The default fields of a new revision from the range's commits: the first
// commit's title as "title", the others' titles as "summary" lines (each
// after "\n"); and one "<12-character hash> <summary>" line per commit.
struct DefaultFields {
  nlohmann::json fields = nlohmann::json::object();
  std::vector<std::string> commit_lines;
};
DefaultFields parseCommitMessagesIntoFields(
    Seams& seams,
    const std::map<std::string, std::map<std::string, std::string>>& commits);

// The parse result of the new-revision message the user accepted.
parseCommite getCommitMessageFromUser(Seams& seams, information& info);

// `command` "create": getCommitMessageFromUser. "update": the checks that
// revision `number` is of this repository and owned by the user, then its
// current message parsed by the server.
parseCommite buildCommitMessage(Seams& seams, information& info,
                                const std::string& number,
                                const std::string& command);

// The record sent to create or update; for an update the user writes the
// comment, which is kept in the scratch file under `info.run.diffNumber`.
revisions buildRevisionFromCommitMessage(Seams& seams, information& info,
                                         const parseCommite& parsed);

// Ends the run unless the first revision belongs to the logged-in user.
void checkRevisionOwnership(Seams& seams, const std::vector<DiffResult>& found);

// The scratch file of update comments under the repository root.
std::string ScratchPath(const information& info);

// Removes the entry of revision `id` from the scratch file (after an update
// went through); failures are ignored.
void ForgetUpdateComment(Seams& seams, const information& info,
                         const std::string& id);

}  // namespace quorin::review

#pragma once

// Before a review is sent, landed or patched the working copy must hold no
// pending changes: this lists them and offers to amend them to the HEAD
// commit or to commit them as a new commit.

#include <string>

#include "quorin/review/working_copy.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// Returns only when the working copy is clean, when its untracked files are
// to be ignored, or once its changes have been committed or amended.
void requireCleanWorkingCopy(Seams& seams, information& info);

// Whether pending changes go onto the HEAD commit: only when the user wrote
// it, the team's repository does not know it yet, and (when it names a
// revision) this is no --create run and the range belongs to an open
// revision lookup of the user.
bool calculateShouldAmend(Seams& seams, information& info);

// Replaces the HEAD commit's message with `message` (git commit --amend).
void ammendCommit(Seams& seams, const std::string& message);

// The text of the comment-free new-commit message, or the fatal message to
// end with: the edited text equal to the template, or nothing but comments.
struct CommitMessageCheck {
  std::string message;
  std::string error;
};
CommitMessageCheck CheckNewCommitMessage(const std::string& templ,
                                         const std::string& edited);

}  // namespace quorin::review

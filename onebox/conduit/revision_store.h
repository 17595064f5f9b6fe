#ifndef ONEBOX_CONDUIT_REVISION_STORE_H_
#define ONEBOX_CONDUIT_REVISION_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// The texts of a revision that clients write. Reviewers and subscribers are
// lists of user PHIDs.
struct RevisionText {
  std::string title;
  std::string summary;
  std::string test_plan;
  std::vector<std::string> reviewers;
  std::vector<std::string> ccs;
};

// A diff a revision has taken, newest first in StoredRevision::diffs.
struct RevisionDiff {
  int64_t id = 0;
  std::string phid;
  std::optional<std::string> branch;
  std::optional<std::string> repository_phid;
  std::optional<std::string> source_path;
};

struct StoredRevision {
  int64_t id = 0;
  std::string phid;
  std::string author_phid;
  RevisionText text;
  std::string status;  // "needs-review", "accepted" or "published"
  int64_t created_at = 0;
  int64_t modified_at = 0;
  // (kind, hash): "gtcm" commit and "gttr" tree hashes of the latest diff's
  // local commits.
  std::vector<std::pair<std::string, std::string>> hashes;
  std::vector<RevisionDiff> diffs;
};

// Why a write was refused; `code` is the Conduit error code to answer.
struct StoreFailure {
  std::string code;
  std::string info;
};

// Creates a revision of `author` that takes the team's diff `diff_id`. The
// diff must exist and belong to no revision yet. All or nothing.
std::optional<StoredRevision> CreateRevision(State& state, const User& author,
                                             const RevisionText& text,
                                             int64_t diff_id,
                                             StoreFailure* failure);

// Gives the team's revision `revision_id` the diff `diff_id` (which must
// belong to no other revision), replaces the texts that are set, and keeps
// `comment` (when not empty) as an update comment of `author`.
struct RevisionUpdate {
  std::optional<std::string> title, summary, test_plan;
  std::optional<std::vector<std::string>> reviewers, ccs;
  std::string comment;
};
std::optional<StoredRevision> UpdateRevision(State& state, const User& author,
                                             int64_t revision_id,
                                             int64_t diff_id,
                                             const RevisionUpdate& update,
                                             StoreFailure* failure);

// Every revision of the team, newest first, with hashes and diffs. Nothing
// with `error` set when the database fails.
std::optional<std::vector<StoredRevision>> LoadRevisions(
    State& state, const std::string& team_id, std::string* error);
// The team's revision `revision_id` the same way: a list of it alone, or
// an empty one when the team has no such revision.
std::optional<std::vector<StoredRevision>> LoadRevisions(
    State& state, const std::string& team_id, int64_t revision_id,
    std::string* error);

// The users of the team, in the order they were created.
std::optional<std::vector<User>> TeamUsers(State& state,
                                           const std::string& team_id,
                                           std::string* error);

// Moves the team's revision `revision_id` to `status` ("needs-review",
// "accepted" or "published"); false with `failure` set when it fails.
bool SetRevisionStatus(State& state, const std::string& team_id,
                       int64_t revision_id, const std::string& status,
                       StoreFailure* failure);

// The address of revision `id` under the Conduit server `base_url`.
std::string RevisionUri(const std::string& base_url, int64_t id);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_REVISION_STORE_H_

#ifndef ONEBOX_CONDUIT_DIFF_STORE_H_
#define ONEBOX_CONDUIT_DIFF_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// The differential.creatediff parameters kept as they were sent (absent ones
// as null), in the order of the diffs table's columns.
inline constexpr const char* kDiffFieldParams[] = {
    "repositoryPHID",    "sourceMachine",
    "sourcePath",        "branch",
    "bookmark",          "sourceControlSystem",
    "sourceControlPath", "sourceControlBaseRevision",
    "creationMethod",    "lintStatus",
    "unitStatus",
};
using DiffFields = std::map<std::string, std::optional<std::string>>;

struct NewDiff {
  int64_t id = 0;
  std::string phid;
};

struct StoredDiff {
  int64_t id = 0;
  std::string phid;
  std::optional<int64_t> revision_id;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  DiffFields fields;
  std::string author_name;
  std::string author_email;
  // (row id, the record as JSON text), in the order sent.
  std::vector<std::pair<int64_t, std::string>> changes;
  // (name, JSON text), by name.
  std::vector<std::pair<std::string, std::string>> properties;
};

// Stores a diff of `author_phid` with its normalised change records (each
// as JSON text, see change_records.h), all or nothing. Returns nothing with
// `error` set on failure.
std::optional<NewDiff> CreateDiff(State& state, const User& author,
                                  const DiffFields& fields,
                                  const std::vector<std::string>& changes,
                                  std::string* error);

// Every diff of the team, newest first, with changes and properties, for
// which `wanted(id, revision_id)` holds. Nothing with `error` on failure.
using DiffFilter =
    std::function<bool(int64_t id, std::optional<int64_t> revision_id)>;
std::optional<std::vector<StoredDiff>> LoadDiffs(State& state,
                                                 const std::string& team_id,
                                                 const DiffFilter& wanted,
                                                 std::string* error);

// Whether the team has a diff `phid`; nothing with `error` on failure.
std::optional<bool> DiffPhidExists(State& state, const std::string& team_id,
                                   const std::string& phid, std::string* error);

// The error a method that names a diff by its "objectPHID" answers when the
// caller's team has no such diff (or it cannot be looked up); nothing when
// it is there.
std::optional<MethodResult> MissingDiff(const CallContext& call,
                                        const std::string& phid);

// Sets (or replaces) a property of the team's diff `diff_id` to the JSON
// text `data`. Returns false with `error` empty when there is no such diff.
bool SetDiffProperty(State& state, const std::string& team_id, int64_t diff_id,
                     const std::string& name, const std::string& data,
                     std::string* error);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_DIFF_STORE_H_

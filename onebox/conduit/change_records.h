#ifndef ONEBOX_CONDUIT_CHANGE_RECORDS_H_
#define ONEBOX_CONDUIT_CHANGE_RECORDS_H_

#include <optional>
#include <string>
#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// The change records of differential.creatediff in the shape
// differential.querydiffs answers them (without "id", which is the stored
// row's): "metadata", "oldPath", "currentPath", "awayPaths", "oldProperties",
// "newProperties", "type", "fileType", "commitHash", "addLines", "delLines",
// "hunks". Counts and offsets become texts, "addLines"/"delLines" are the
// totals over the hunks, a null "awayPaths" becomes [] and empty properties
// {}; "metadata", the newline flags and "corpus" stay exactly as sent.
//
// `changes` is a map keyed by path or a list of records (clients send
// either). Returns nothing and sets `error` when it is neither or a record
// or hunk is not an object.
// The texts of `changes` are moved into the records, not copied.
std::optional<std::vector<Json>> NormalizeChanges(Json changes,
                                                  std::string* error);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_CHANGE_RECORDS_H_

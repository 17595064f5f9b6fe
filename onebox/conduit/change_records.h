#ifndef ONEBOX_CONDUIT_CHANGE_RECORDS_H_
#define ONEBOX_CONDUIT_CHANGE_RECORDS_H_

#include <string>
#include <string_view>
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
// Each record comes out as JSON text, ready to be stored. Values that are
// kept as sent are copied as the text they were sent as (a corpus is never
// unescaped), so the text equals the normalised record as a JSON value
// rather than byte for byte.
struct NormalChanges {
  enum class Problem { kNone, kNotJson, kUnreadable };
  Problem problem = Problem::kNone;
  // Why the records cannot be read (kUnreadable), without the final stop.
  std::string error;
  std::vector<std::string> records;
};

// `text` is JSON: a map keyed by path or a list of records (clients send
// either). kNotJson when it is not JSON; kUnreadable when it is neither
// shape or a record or hunk is not an object.
NormalChanges NormalizeChangesText(std::string_view text);

// The same for records that arrived already decoded (inside the "params"
// JSON, or as form fields); texts that are not UTF-8 are stored with U+FFFD
// in place of their bad bytes.
NormalChanges NormalizeChanges(const Json& changes);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_CHANGE_RECORDS_H_

#pragma once

// Change records: the review range (base commit to HEAD) as Differential
// sees it, one record per file with its paths, change and file types, modes
// and its one hunk, ready for differential.creatediff. Binary contents and
// images are uploaded as server files on the way.

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorin/review/blob_reader.h"
#include "quorin/review/change_records_text.h"
#include "quorin/review/conduit.h"
#include "quorin/review/diff_parser.h"
#include "quorin/review/early_allocations.h"
#include "quorin/review/working_copy.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// The diff record of differential.creatediff: every member but "changes" in
// `params`, and the change records keyed by path in `changes` (as the text
// of a plain object, so its members and theirs are sorted).
struct DiffRecord {
  Params params;
  ChangesText changes;
};

// One change record while it is built.
struct ChangeRecord {
  FileMode type = kFileChanged;
  std::string fileType = "1";  // "1" text, "2" image, "3" binary
  std::string currentPath, oldPath;
  std::optional<std::vector<std::string>> awayPaths;
  std::string oldMode, newMode;  // "" when unknown
  std::optional<RecordHunk> hunk;
  nlohmann::json metadata;  // null for text
  // Working values: the old content (oldPath at the base commit) and the
  // new one (currentPath at HEAD); never sent.
  std::string originFileData, currentFileData;
};

struct DiffRun;

// The records' one `git diff` run, with the contents it lets us read on the
// way, started ahead of generateChanges on a thread of its own: while the
// working copy is checked and the message written, say. It prints and asks
// nothing, and is stopped (git killed, the thread joined) when destroyed or
// when the process ends.
class EarlyDiff {
 public:
  // Starts the diff from `base` (a full hash) to what `head` names now; null
  // when the process runner cannot hand output over while it runs.
  static std::unique_ptr<EarlyDiff> Start(Seams& seams, std::string base,
                                          std::string head);
  ~EarlyDiff();
  EarlyDiff(const EarlyDiff&) = delete;
  EarlyDiff& operator=(const EarlyDiff&) = delete;

  // Lets the binary contents read on the way be looked up on the server
  // (file.allocate) from now on, while git still writes the diff.
  void AllowCalls(HttpTransport& http, const login::Auth& auth,
                  const Environ& environ);

  // Waits for the run, and hands it over when it diffed `base` to `head`
  // (full hashes) cleanly; null otherwise.
  std::unique_ptr<DiffRun> Take(const std::string& base,
                                const std::string& head);
  // The answers asked ahead; they live as long as this object.
  EarlyAllocations* allocations() { return allocations_.get(); }

 private:
  EarlyDiff();
  void Stop();

  std::unique_ptr<EarlyAllocations> allocations_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<DiffRun> run_;  // set by the thread as it ends
  std::thread thread_;
};

// Builds the diff record of the range from "resolvedBaseCommit" to HEAD
// (`run.head`), from `early`'s run when it covered that range. Ends the
// process on failures, and with status 0 and a warning when the range holds
// no change.
DiffRecord generateChanges(Seams& seams, information& info,
                           std::unique_ptr<EarlyDiff> early = nullptr);

// Fills `metadata` of each binary record: size, sniffed type and server
// file PHID of each side that has content, uploading what the server does
// not have yet, several at a time; lines and questions come in the order of
// the records. An image side makes the record's fileType "2". A content
// `allocations` found on the server ahead needs no call of its own.
void uploadFilesForChanges(Seams& seams,
                           const std::vector<ChangeRecord*>& records,
                           EarlyAllocations* allocations = nullptr);

// file.allocate: the PHID of a file the server already holds with this
// content, else "".
std::string allocateFiles(Seams& seams, const std::string& name,
                          const std::string& length, const std::string& hash);
// file.upload: the new file's PHID ("" when the user went on after a failed
// upload).
std::string uploadFiles(Seams& seams, const std::string& name,
                        const std::string& base64);

}  // namespace quorin::review

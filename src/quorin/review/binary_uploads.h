#pragma once

// Binary contents put on the server for the change records, several at a
// time. Each content is looked up by its SHA-1 (file.allocate) and uploaded
// (file.upload) only when the server does not hold it yet. The calls travel
// on a few threads; everything the user sees comes on the caller's thread in
// the order of the contents, each part once the calls it reports on have
// ended: one "File Uploaded" line per content, and for a failed upload the
// question whether to go on. A content equal to an earlier one is looked up
// only after that one is on the server, so it is never sent twice.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::review {

class EarlyAllocations;

// How many contents are on their way at once.
inline constexpr size_t kUploadsInFlight = 4;

struct BinaryContent {
  std::string name;  // the record's path: the file's name on the server
  // Not empty; in memory for the whole call.
  const std::string* content = nullptr;
  // Or read when it is sent, for a content kept elsewhere: its size and
  // SHA-1 hash given here. Nothing when it cannot be read; any thread.
  std::function<std::optional<std::string>()> load;
  size_t size = 0;
  std::string hash;
};

// The server file PHID of each content, in order; "" for one whose upload
// failed and the user chose to go on. A refused or undecodable call ends
// the process, as a single call does.
// A content `early` already found on the server is not looked up again.
std::vector<std::string> uploadBinaryContents(
    Seams& seams, const std::vector<BinaryContent>& contents,
    size_t in_flight = kUploadsInFlight, EarlyAllocations* early = nullptr);

}  // namespace quorin::review

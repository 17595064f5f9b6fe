#pragma once

// The --nodes value of cluster create: "type:count" pairs separated by ','.

#include <cstdint>
#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::cluster {

inline constexpr const char* kNodesNotPairs =
    "Nodes must be type:count pairs separated by ','";
inline constexpr const char* kNodesBadCount =
    "Failed to parse count for nodes of type";

struct NodeGroup {
  std::string sku;
  std::int64_t count = 0;
};

// Splits at every ',' and ':' and drops empty fields, so runs of separators
// count as one. An odd number of fields, or a count that is no signed
// decimal 64-bit number, is an error whose text is the message to print.
Result<std::vector<NodeGroup>> SplitNodes(const std::string& nodes);

}  // namespace quorin::cluster

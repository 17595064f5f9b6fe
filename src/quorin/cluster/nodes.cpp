/*
 * Turns a text such as "t1:1, t2:3" into node groups: it is cut into a flat list of non-empty
 * fields, which are then read two at a time as type and count.
 */
#include "quorin/cluster/nodes.h"

#include <limits>

#include "quorin/util/strings.h"

namespace quorin::cluster {
namespace {

// Writes *out only on success and accepts nothing after the digits, so "3x" and a lone "-" fail.
bool ParseInt64(const std::string& text, std::int64_t* out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulate as a negative number: its range includes the minimum.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const int digit = text[i] - '0';
    // Rejects the digit before value * 10 - digit could overflow. Division rounds toward zero: for
    // digit 8 the bound is -922337203685477580, which still admits the minimum, and for digit 9 it
    // is one higher.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return false;
    value = -value;
  }
  *out = value;
  return true;
}

}  // namespace

Result<std::vector<NodeGroup>> SplitNodes(const std::string& nodes) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : nodes) {
    // Both separators act alike, so "t1,2" reads the same as "t1:2".
    if (c == ',' || c == ':') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(field);
  if (fields.size() % 2 != 0) return MakeError(kNodesNotPairs);

  std::vector<NodeGroup> groups;
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    NodeGroup group;
    group.sku = util::TrimSpace(fields[i]);
    if (!ParseInt64(util::TrimSpace(fields[i + 1]), &group.count)) {
      return MakeError(std::string(kNodesBadCount) + " " + group.sku);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace quorin::cluster

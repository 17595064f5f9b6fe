/*
 * Runs a table of texts through SplitNodes and compares either the resulting groups, in order, or
 * the complete error text.
 */
#include "quorin/cluster/nodes.h"

#include <gtest/gtest.h>

namespace quorin::cluster {
namespace {

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// NodeGroup defines no equality, whereas pairs can be compared and googletest can print them when
// a row fails.
Pairs AsPairs(const std::vector<NodeGroup>& groups) {
  Pairs pairs;
  for (const NodeGroup& g : groups) pairs.emplace_back(g.sku, g.count);
  return pairs;
}

struct NodesCase {
  const char* nodes;
  Pairs want;
  const char* error;  // null: no error
};

TEST(SplitNodesTest, Table) {
  // The messages are spelled out instead of using the header's constants, so a change of wording
  // fails here. The empty text gives zero fields, an even number, and hence no groups and no
  // error. The last row is one above the largest count: its digits fit only with a minus sign.
  const NodesCase cases[] = {
      {"n1-standard-1:2", {{"n1-standard-1", 2}}, nullptr},
      {"t1:1, t2:3", {{"t1", 1}, {"t2", 3}}, nullptr},
      {"t1::2,", {{"t1", 2}}, nullptr},
      {",,t1:1,,:t2::+4:", {{"t1", 1}, {"t2", 4}}, nullptr},
      {" t1 : -5 ", {{"t1", -5}}, nullptr},
      {"big:9223372036854775807", {{"big", INT64_MAX}}, nullptr},
      {"small:-9223372036854775808", {{"small", INT64_MIN}}, nullptr},
      {"", {}, nullptr},
      {"t1:1,t2", {}, "Nodes must be type:count pairs separated by ','"},
      {"t1", {}, "Nodes must be type:count pairs separated by ','"},
      {"t1:x", {}, "Failed to parse count for nodes of type t1"},
      {"t1:1,t2:3x", {}, "Failed to parse count for nodes of type t2"},
      {"t1:1.5", {}, "Failed to parse count for nodes of type t1"},
      {"t1:-", {}, "Failed to parse count for nodes of type t1"},
      {"t1:9223372036854775808",
       {},
       "Failed to parse count for nodes of type t1"},
  };
  for (const auto& c : cases) {
    Result<std::vector<NodeGroup>> got = SplitNodes(c.nodes);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok()) << c.nodes;
      EXPECT_EQ(ErrorText(got.error()), c.error) << c.nodes;
    } else {
      // Has to stop the test on failure, since value() below needs a result.
      ASSERT_TRUE(got.ok()) << c.nodes << ": " << ErrorText(got.error());
      EXPECT_EQ(AsPairs(got.value()), c.want) << c.nodes;
    }
  }
}

}  // namespace
}  // namespace quorin::cluster

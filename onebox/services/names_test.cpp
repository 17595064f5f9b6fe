/*
 * Runs one table of names through both validators, so each row also shows where the two rules
 * differ: "a.b" is refused for a cluster but accepted for a credential. The length limits are
 * tested on both sides, with 63 and 64 characters for clusters and 128 and 129 for credentials.
 */
#include "onebox/services/names.h"

#include <gtest/gtest.h>

#include <string>

namespace onebox::services {
namespace {

struct NameCase {
  const char* label;
  // A std::string rather than a C string, so that the "nul" row can carry a zero byte inside its
  // three characters.
  std::string name;
  bool cluster_ok;
  bool credential_ok;
};

// GoogleTest finds this by its name and prints the label for a failing row instead of the raw
// value.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, AcceptOnlyLabelsAndBoundedPrintableText) {
  const NameCase& c = GetParam();
  EXPECT_EQ(ValidClusterName(c.name), c.cluster_ok);
  EXPECT_EQ(ValidCredentialName(c.name), c.credential_ok);
}

// The labels become the test name suffixes, so they must be unique and hold only letters, digits
// and underscores. In the override row "fdp" is a literal of its own because a hex escape swallows
// the hex digits that follow it, here the "f".
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        NameCase{"label", "demo-1a2b", true, true},
        NameCase{"upper_case", "Use-9f", true, true},
        NameCase{"longest_label", std::string(63, 'a'), true, true},
        NameCase{"label_too_long", std::string(64, 'a'), false, true},
        NameCase{"longest_credential", std::string(128, 'c'), false, true},
        NameCase{"credential_too_long", std::string(129, 'c'), false, false},
        NameCase{"ten_thousand", std::string(10000, 'x'), false, false},
        NameCase{"empty", "", false, false},
        NameCase{"hyphen_at_start", "-a", false, true},
        NameCase{"hyphen_at_end", "a-", false, true},
        NameCase{"dot", "a.b", false, true},
        NameCase{"blank_inside", "my cred", false, true},
        NameCase{"blank_at_end", "cred ", false, false},
        NameCase{"hidden", ".cred", false, false},
        NameCase{"path", "../../../../tmp/evil", false, false},
        NameCase{"backslash", "a\\b", false, false},
        NameCase{"nul", std::string("a\0b", 3), false, false},
        NameCase{"newline", "a\nb", false, false},
        NameCase{"right_to_left_override",
                 "abc\xe2\x80\xae"
                 "fdp",
                 false, false},
        NameCase{"non_ascii_letter", "caf\xc3\xa9", false, false}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace onebox::services

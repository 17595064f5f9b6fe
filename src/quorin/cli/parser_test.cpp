/*
 * Runs Parse on a small command tree and checks which command it selects and which arguments,
 * flags and error text it returns. Most checks are rows of one table: each row gives the words of
 * a command line and the expected result, and a single parameterized test builds a new tree and
 * compares them. Two further tests cover the suggest_help mark, which the table does not compare,
 * and a very long command line. The parse result points into the tree, so each test keeps its root
 * alive while it reads the result.
 */
#include "quorin/cli/parser.h"

#include <gtest/gtest.h>

#include "quorin/cli/logging_flags.h"

namespace quorin::cli {
namespace {

// quorin [logging flags] group {leaf [-n name] [--file-path p] [--count n]
// [--force]} and a second group "other" so that subcommand selection shows.
std::unique_ptr<CommandSpec> Tree() {
  auto root = std::make_unique<CommandSpec>();
  root->use = "quorin";
  // The logging flags sit on the root as persistent flags, so the cases can give them before,
  // between or after the subcommand names, as in "-v=2 group --v 4 leaf".
  root->persistent_flags = LoggingFlags();
  auto group = MakeCommand("group", "a group");
  auto leaf = MakeCommand("leaf", "a leaf", [](Invocation&) {});
  // Each entry is name, shorthand, type, default text and help. A shorthand of 0 means none, which
  // shows in error texts: "-c, --count" against plain "--force". Defaults are text even for
  // numbers, so an absent --count is expected to read "-1".
  leaf->flags = {{"name", 'n', FlagType::kString, "dflt", "a name"},
                 {"file-path", 0, FlagType::kString, "", "file"},
                 {"count", 'c', FlagType::kInt, "-1", "how many"},
                 {"force", 0, FlagType::kBool, "false", "force"}};
  // The flags have to be in place by now: leaf is handed over here and must not be used
  // afterwards.
  group->Add(std::move(leaf));
  root->Add(std::move(group));
  root->Add(MakeCommand("other", "another"));
  root->Add(MakeCommand("help [command]", "Help about any command"));
  return root;
}

// One row of the table. Trailing fields that a row leaves out are empty, so a kRun row without an
// error text also checks that a successful parse reports none.
struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  ParseResult::Kind kind;
  std::string command;  // path of the selected command
  // Positional arguments in order, compared only for kRun.
  std::vector<std::string> want_args;
  // flag name -> text; a leading "*" means "given on the command line".
  std::map<std::string, std::string> want_flags;
  std::string error;  // exact error text for kError
};

// GoogleTest finds this overload through the namespace of ParseCase and prints the label in place
// of a dump of the object's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParserTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserTable, SelectsCommandArgumentsAndFlags) {
  const ParseCase& c = GetParam();
  auto root = Tree();
  ParseResult got = Parse(*root, c.args);
  // The ASSERT lines end the case at once, because the lines after them dereference the command
  // and would make little sense for a result of the wrong kind.
  ASSERT_EQ(got.kind, c.kind) << got.error;
  ASSERT_NE(got.command, nullptr);
  EXPECT_EQ(got.command->Path(), c.command);
  EXPECT_EQ(got.error, c.error);
  // Help and error rows stop here, so the empty argument and flag entries in those rows are
  // placeholders and assert nothing.
  if (c.kind != ParseResult::Kind::kRun) return;
  EXPECT_EQ(got.args, c.want_args);
  // Only flags named in the row are compared. An empty map therefore says nothing about the flags.
  for (const auto& [name, want] : c.want_flags) {
    // The lookup comes before operator[], which would insert a default entry for a missing flag
    // and hide its absence.
    ASSERT_TRUE(got.flags.count(name)) << name;
    // The star is cut off before the comparison: "*x" expects the text "x" and changed set, "*"
    // expects an empty text that was given, and "" expects an empty default that was not.
    const bool want_changed = !want.empty() && want[0] == '*';
    EXPECT_EQ(got.flags[name].text, want_changed ? want.substr(1) : want)
        << name;
    EXPECT_EQ(got.flags[name].changed, want_changed) << name;
  }
}

using K = ParseResult::Kind;
// The label becomes part of the test name, so a new row needs a unique one made of letters, digits
// and underscores.
const ParseCase kCases[] = {
    // An empty value after "=" is the empty text; the next word stays an
    // argument.
    {"empty_value_with_equals",
     {"group", "leaf", "--file-path=", "demo"},
     K::kRun,
     "quorin group leaf",
     {"demo"},
     {{"file-path", "*"}, {"name", "dflt"}}},
    {"empty_value_like_quoted_empty",
     {"group", "leaf", "--file-path", "", "demo"},
     K::kRun,
     "quorin group leaf",
     {"demo"},
     {{"file-path", "*"}}},
    {"empty_short_value_with_equals",
     {"group", "leaf", "-n=", "demo"},
     K::kRun,
     "quorin group leaf",
     {"demo"},
     {{"name", "*"}}},
    // "--" ends the flags.
    {"double_dash_ends_flags",
     {"group", "leaf", "--", "name"},
     K::kRun,
     "quorin group leaf",
     {"name"},
     {}},
    {"double_dash_keeps_flag_lookalikes",
     {"group", "leaf", "-n", "x", "--", "--force", "-c", "--"},
     K::kRun,
     "quorin group leaf",
     {"--force", "-c", "--"},
     {{"name", "*x"}, {"force", "false"}, {"count", "-1"}}},
    // A single-value flag given twice takes the last value.
    {"repeated_flag_last_wins",
     {"group", "leaf", "-n", "a", "-n", "b"},
     K::kRun,
     "quorin group leaf",
     {},
     {{"name", "*b"}}},
    {"repeated_mixed_forms_last_wins",
     {"group", "leaf", "--name=a", "-nb", "--count", "1", "--count=2", "--v=1",
      "-v", "3"},
     K::kRun,
     "quorin group leaf",
     {},
     {{"name", "*b"}, {"count", "*2"}, {"v", "*3"}}},
    // Unknown flags are flag errors, not unknown commands.
    {"unknown_long_flag",
     {"group", "leaf", "--bogus"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "unknown flag: --bogus"},
    {"unknown_long_flag_with_value",
     {"group", "leaf", "--bogus=1", "x"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "unknown flag: --bogus"},
    {"unknown_flag_on_group",
     {"group", "--nope"},
     K::kError,
     "quorin group",
     {},
     {},
     "unknown flag: --nope"},
    {"unknown_shorthand",
     {"group", "leaf", "-x"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "unknown shorthand flag: 'x' in -x"},
    {"flag_of_other_command",
     {"group", "--force", "leaf"},
     K::kError,
     "quorin group",
     {},
     {},
     "unknown flag: --force"},
    // Integers out of range name the flag instead of being clamped.
    {"int_too_large",
     {"group", "leaf", "--count=99999999999999999999"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "invalid argument \"99999999999999999999\" for \"-c, --count\" flag: "
     "value out of range"},
    {"int_too_small",
     {"group", "leaf", "-c", "-99999999999999999999"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "invalid argument \"-99999999999999999999\" for \"-c, --count\" flag: "
     "value out of range"},
    {"int_largest_fits",
     {"group", "leaf", "--count", "9223372036854775807"},
     K::kRun,
     "quorin group leaf",
     {},
     {{"count", "*9223372036854775807"}}},
    {"int_not_a_number",
     {"group", "leaf", "--count=12a"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "invalid argument \"12a\" for \"-c, --count\" flag: not an integer"},
    {"int_empty",
     {"group", "leaf", "--count="},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "invalid argument \"\" for \"-c, --count\" flag: not an integer"},
    {"bool_forms",
     {"group", "leaf", "--force=false", "--logtostderr=false",
      "--alsologtostderr"},
     K::kRun,
     "quorin group leaf",
     {},
     {{"force", "*false"},
      {"logtostderr", "*false"},
      {"alsologtostderr", "*true"}}},
    {"bool_takes_no_separate_value",
     {"group", "leaf", "--force", "false"},
     K::kRun,
     "quorin group leaf",
     {"false"},
     {{"force", "*true"}}},
    {"bool_bad_value",
     {"group", "leaf", "--force=maybe"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "invalid argument \"maybe\" for \"--force\" flag: not a boolean"},
    {"missing_value",
     {"group", "leaf", "--name"},
     K::kError,
     "quorin group leaf",
     {},
     {},
     "flag needs an argument: --name"},
    {"value_that_looks_like_a_flag",
     {"group", "leaf", "--count", "-5"},
     K::kRun,
     "quorin group leaf",
     {},
     {{"count", "*-5"}}},
    {"persistent_flags_anywhere",
     {"-v=2", "group", "--v", "4", "leaf", "a", "--stderrthreshold", "1", "b"},
     K::kRun,
     "quorin group leaf",
     {"a", "b"},
     {{"v", "*4"}, {"stderrthreshold", "*1"}, {"log_dir", ""}}},
    {"unknown_command",
     {"clustr"},
     K::kError,
     "quorin",
     {},
     {},
     "The following argument was not expected: clustr"},
    {"second_subcommand_is_no_command",
     {"group", "leaf", "other"},
     K::kRun,
     "quorin group leaf",
     {"other"},
     {}},
    {"help_flag_on_leaf",
     {"group", "leaf", "-h"},
     K::kHelp,
     "quorin group leaf",
     {},
     {},
     ""},
    {"help_command_topic",
     {"help", "group", "leaf"},
     K::kHelp,
     "quorin group leaf",
     {},
     {},
     ""},
};

std::string CaseName(const ::testing::TestParamInfo<ParseCase>& info) {
  return info.param.label;
}

// With CaseName a row appears under its label, for example
// Parser/ParserTable.SelectsCommandArgumentsAndFlags/int_empty, which can be used to filter for
// one case.
INSTANTIATE_TEST_SUITE_P(Parser, ParserTable, ::testing::ValuesIn(kCases),
                         CaseName);

TEST(ParserTest, UnexpectedCommandPointsAtHelpButFlagErrorsShowUsage) {
  auto root = Tree();
  // A stray word on the root sets the mark, while an unknown flag and a bad flag value leave it
  // unset.
  EXPECT_TRUE(Parse(*root, {"clustr"}).suggest_help);
  EXPECT_FALSE(Parse(*root, {"group", "--bogus"}).suggest_help);
  EXPECT_FALSE(Parse(*root, {"group", "leaf", "--count=x"}).suggest_help);
}

// A long command line: a thousand arguments and the last of many values.
TEST(ParserTest, ManyArgumentsAndRepeatsKeepOrderAndLastValue) {
  auto root = Tree();
  std::vector<std::string> args = {"group", "leaf"};
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    // Odd numbers become --count values and even ones arguments, so the two alternate: arg0,
    // --count=1, arg2, --count=3 and so on. Arguments must keep their order although a flag stands
    // between each pair.
    if (i % 2) {
      args.push_back("--count=" + std::to_string(i));
    } else {
      args.push_back("arg" + std::to_string(i));
      want.push_back(args.back());
    }
  }
  ParseResult got = Parse(*root, args);
  ASSERT_EQ(got.kind, ParseResult::Kind::kRun) << got.error;
  EXPECT_EQ(got.args, want);
  // The last odd number below 2000 is 1999, so that value must win over the 999 before it.
  EXPECT_EQ(got.flags["count"].text, "1999");
}

}  // namespace
}  // namespace quorin::cli

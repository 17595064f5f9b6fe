/*
 * Feeds literal text to the credential, INI and CSV parsers and checks the exact maps, records or
 * messages that come back. A table of named cases drives ParseCloudCredential for AWS and JSON
 * text, where a row either gives its whole map or must fail with the one generic message. What a
 * row cannot express has a test of its own: the temporary-credential message, the INI parser's
 * found flag, line numbers and large sections, and the CSV quoting rules.
 */
#include "quorin/credential/cloud_credential.h"

#include <gtest/gtest.h>

#include <ostream>

#include "quorin/credential/csv.h"

namespace quorin::credential {
namespace {

// Because an empty map marks failure, a row cannot ask for a successful empty result. That fits
// the parser, which rejects "{}" even for a provider with no required keys.
struct ParseCase {
  const char* name;
  const char* provider;
  const char* text;
  // Expected map; empty means "Credential not valid".
  CredentialMap want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Has to stay above kCases: both are initialized at run time in the order they are written, and
// the rows copy this map.
const CredentialMap kAwsAB = {{"aws_access_key_id", "A"},
                              {"aws_secret_access_key", "B"}};

class ParseCloudCredentialTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCloudCredentialTest, GivesTheMapOrNotValid) {
  const ParseCase& c = GetParam();
  Result<CredentialMap> got = ParseCloudCredential(c.text, c.provider);
  // The ASSERT in each branch leaves the test at once, so error() is read only from a failure and
  // value() only from a success.
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(ErrorText(got.error()), "Credential not valid");
  } else {
    ASSERT_TRUE(got.ok()) << c.name << ": " << ErrorText(got.error());
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

// The less obvious rows, traced: in the row with other sections, X belongs to [prod] and is
// dropped, while "[ default ]" resumes the headerless start and supplies B. In ",x=1," the first
// comma has nothing before it and the last nothing after it, so the text stays INI and yields the
// key ",x" with the value "1,". Ragged and unterminated CSV fail as a whole, even though A and B
// could be picked out of them.
const ParseCase kCases[] = {
    // INI
    {"ini_without_header", "aws",
     "aws_access_key_id = A\naws_secret_access_key = B\n", kAwsAB},
    {"ini_upper_case_keys", "aws",
     "[default]\nAWS_ACCESS_KEY_ID=A\nAWS_SECRET_ACCESS_KEY=B", kAwsAB},
    {"ini_only_other_section",
     "aws",
     "[prod]\naws_access_key_id=A\naws_secret_access_key=B\n",
     {}},
    {"ini_comments_blank_lines_and_other_sections", "aws",
     "; leading comment\n\n# another\naws_access_key_id=A\n[prod]\n"
     "aws_secret_access_key=X\n[ default ]\n  aws_secret_access_key = B  \n",
     kAwsAB},
    {"ini_equals_inside_value",
     "aws",
     "aws_access_key_id=A\naws_secret_access_key=B=C==\n",
     {{"aws_access_key_id", "A"}, {"aws_secret_access_key", "B=C=="}}},
    {"ini_later_pair_replaces", "aws",
     "aws_access_key_id=old\naws_secret_access_key=B\naws_access_key_id=A\n",
     kAwsAB},
    {"ini_extra_keys_kept",
     "AWS",
     "aws_access_key_id=A\naws_secret_access_key=B\nRegion=eu-west-1\n",
     {{"aws_access_key_id", "A"},
      {"aws_secret_access_key", "B"},
      {"region", "eu-west-1"}}},
    {"ini_syntax_error",
     "aws",
     "aws_access_key_id=A\naws_secret_access_key=B\nnot a pair\n",
     {}},
    {"ini_missing_secret", "aws", "aws_access_key_id=A\n", {}},
    {"empty_text", "aws", "", {}},
    // CSV
    {"csv_console_download", "aws", "Access key ID,Secret access key\nA,B\n",
     kAwsAB},
    {"csv_crlf_and_extra_columns_and_records", "aws",
     "Access key ID,Secret access key,User\r\nA,B,u\r\nC,D,v\r\n", kAwsAB},
    {"csv_quoted_cells",
     "aws",
     "\"Access key ID\",\"Secret access key\"\n\"A\",\"B,\"\"x\"\"\"\n",
     {{"aws_access_key_id", "A"}, {"aws_secret_access_key", "B,\"x\""}}},
    // What spreadsheet programs save: a byte-order mark first.
    {"csv_with_byte_order_mark", "aws",
     "\xEF\xBB\xBF"
     "Access key ID,Secret access key\r\nA,B\r\n",
     kAwsAB},
    {"ini_with_byte_order_mark", "aws",
     "\xEF\xBB\xBF[default]\naws_access_key_id=A\naws_secret_access_key=B\n",
     kAwsAB},
    // The IAM console's older download names the user first.
    {"csv_columns_found_by_header", "aws",
     "User name,Password,Access key ID,Secret access key,Console login link\n"
     "bob,,A,B,https://console.example/\n",
     kAwsAB},
    {"csv_header_only", "aws", "Access key ID,Secret access key\n", {}},
    {"csv_ragged_records",
     "aws",
     "Access key ID,Secret access key\nA,B,C\n",
     {}},
    {"csv_unterminated_quote",
     "aws",
     "Access key ID,Secret access key\n\"A,B\n",
     {}},
    {"comma_at_line_end_is_still_ini",
     "aws",
     ",x=1,\naws_access_key_id=A\naws_secret_access_key=B\n",
     {{",x", "1,"},
      {"aws_access_key_id", "A"},
      {"aws_secret_access_key", "B"}}},
    // JSON
    {"json_gce",
     "gce",
     R"({"client_id":"c","project_id":"p"})",
     {{"client_id", "c"}, {"project_id", "p"}}},
    {"json_gce_upper_case_provider",
     "GCE",
     R"({"client_id":"c"})",
     {{"client_id", "c"}}},
    {"json_gce_without_client_id", "gce", R"({"project_id":"p"})", {}},
    {"json_numeric_value", "gce", R"({"client_id":"c","n":1})", {}},
    {"json_numeric_value_other_provider", "packet", R"({"n":1})", {}},
    {"json_nested_object", "vultr", R"({"token":{"a":"b"}})", {}},
    {"json_array", "vultr", R"(["token"])", {}},
    {"json_not_json", "vultr", "token=abc", {}},
    {"json_token_providers", "Linode", R"({"token":"t"})", {{"token", "t"}}},
    {"json_digitalocean_missing_token", "digitalocean", R"({"key":"t"})", {}},
    {"json_azure_complete",
     "azure",
     R"({"client_secret":"s","client_id":"c","tenant_id":"t",)"
     R"("subscription_id":"u"})",
     {{"client_secret", "s"},
      {"client_id", "c"},
      {"tenant_id", "t"},
      {"subscription_id", "u"}}},
    {"json_azure_incomplete",
     "azure",
     R"({"client_secret":"s","client_id":"c","tenant_id":"t"})",
     {}},
    {"json_other_provider_any_strings",
     "packet",
     R"({"anything":"x"})",
     {{"anything", "x"}}},
    {"json_other_provider_empty_object", "packet", "{}", {}},
};

// The result becomes part of the test's name, so case names must be unique and use only letters,
// digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<ParseCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ParseCloudCredentialTest,
                         ::testing::ValuesIn(kCases), CaseName);

// Both required keys are present, so the session token alone causes the failure, and the message
// must be the specific one instead of "Credential not valid".
TEST(AwsCredentialText, TemporaryCredentialsSayWhy) {
  Result<CredentialMap> got = ParseCloudCredential(
      "[default]\naws_access_key_id=ASIA1\naws_secret_access_key=B\n"
      "aws_session_token=IQoJb3\n",
      "aws");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrorText(got.error()), kTemporaryAwsCredential);
}

// Pairs before the first header belong to "default", which therefore counts as found without a
// [default] line. An empty section is found too, and "Prod" against [prod] shows that section
// names are case-sensitive, unlike keys.
TEST(IniTest, ANamedSectionAndWhetherItIsThere) {
  const std::string text =
      "\xEF\xBB\xBF"
      "aws_access_key_id=D\n[prod]\naws_access_key_id=P\n[empty]\n";
  struct Case {
    const char* section;
    bool found;
    CredentialMap data;
  };
  const Case cases[] = {{"default", true, {{"aws_access_key_id", "D"}}},
                        {"prod", true, {{"aws_access_key_id", "P"}}},
                        {"empty", true, {}},
                        {"Prod", false, {}},
                        {"missing", false, {}}};
  for (const Case& c : cases) {
    // Starts at the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool found = !c.found;
    // A section that is not there is still a success with an empty map; the flag alone tells it
    // from an empty one.
    Result<CredentialMap> got = ParseIniSection(text, c.section, &found);
    ASSERT_TRUE(got.ok()) << c.section;
    EXPECT_EQ(found, c.found) << c.section;
    EXPECT_EQ(got.value(), c.data) << c.section;
  }
}

TEST(IniTest, SyntaxErrorNamesTheUsersLine) {
  Result<CredentialMap> got =
      ParseIniDefaultSection("a=1\n\n  oops here  \nb=2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrorText(got.error()), "invalid INI syntax on line 3: oops here");
}

TEST(IniTest, SixtyThousandKeysWithRepeatsAndCaseVariants) {
  // The size of a generated credentials file; every key is written twice,
  // the second spelling upper-cased, and the later value wins.
  constexpr int kKeys = 60000;
  std::string text = "[default]\n";
  for (int i = 0; i < kKeys; ++i) {
    text += "key_" + std::to_string(i) + " = first\n";
  }
  // The value under [other] must not reach the result, and the second [default] header must add to
  // the first section instead of starting afresh.
  text += "[other]\nkey_0 = elsewhere\n[default]\n";
  // Steps by two, so only even numbers up to 59998 are written again; key_1 and key_59999 keep
  // "first".
  for (int i = 0; i < kKeys; i += 2) {
    text += "KEY_" + std::to_string(i) + " = second\n";
    text += "key_" + std::to_string(i) + " = third\n";
  }
  Result<CredentialMap> got = ParseIniDefaultSection(text);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  // Upper and lower case spellings must merge into one entry each, leaving 60000. For key_0 the
  // lower case spelling ends at "third", yet "second" is expected, since KEY_0 is the spelling
  // that first appeared later.
  ASSERT_EQ(got->size(), static_cast<size_t>(kKeys));
  // Lower-casing lets the spelling that appeared last win: KEY_0.
  EXPECT_EQ(got->at("key_0"), "second");
  EXPECT_EQ(got->at("key_1"), "first");
  EXPECT_EQ(got->at("key_59998"), "second");
  EXPECT_EQ(got->at("key_59999"), "first");
}

TEST(CsvTest, QuotedFieldsMayHoldLineBreaksAndEmptyLinesAreSkipped) {
  // The line break inside the quotes does not end the first record, and the quoted empty field
  // still counts, so both records have two fields.
  Result<CsvRecords> got = ParseCsv("a,\"b\nc\"\n\n1,\"\"\n");
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  EXPECT_EQ(got.value(), (CsvRecords{{"a", "b\nc"}, {"1", ""}}));
}

TEST(CsvTest, MalformedQuoting) {
  // In order: a quote inside an unquoted field, text after a closing quote, and a quote still open
  // at the end of the text.
  for (const char* text : {"a\"b,c\n", "\"a\"b,c\n", "\"abc"}) {
    EXPECT_FALSE(ParseCsv(text).ok()) << text;
  }
}

}  // namespace
}  // namespace quorin::credential

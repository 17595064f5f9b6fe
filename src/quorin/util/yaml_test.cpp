#include "quorin/util/yaml.h"

#include <gtest/gtest.h>

namespace quorin::util {
namespace {

using nlohmann::json;

TEST(YamlTest, KubectlLayoutSortedKeysAndIndentlessLists) {
  const json doc = json::parse(R"({
    "kind": "Config", "apiVersion": "v1", "current-context": "c",
    "preferences": {"colors": true}, "users": [],
    "clusters": [{"name": "k", "cluster": {"server": "https://h:1",
                  "certificate-authority-data": "QUJD"}}],
    "extensions": [[1, 2], {}]})");
  EXPECT_EQ(JsonToYaml(doc),
            "apiVersion: v1\n"
            "clusters:\n"
            "- cluster:\n"
            "    certificate-authority-data: QUJD\n"
            "    server: https://h:1\n"
            "  name: k\n"
            "current-context: c\n"
            "extensions:\n"
            "- - 1\n"
            "  - 2\n"
            "- {}\n"
            "kind: Config\n"
            "preferences:\n"
            "  colors: true\n"
            "users: []\n");
}

TEST(YamlTest, StringsThatLookLikeOtherTypesReadBackAsStrings) {
  const char* strings[] = {
      "",        "123",     "-1",   "1.5",         "1e3",        ".5",
      "true",    "False",   "yes",  "off",         "null",       "~",
      "0x1F",    "0o17",    ".inf", "2024-01-02",  "12:30",      " lead",
      "trail ",  "a: b",    "a #b", "- item",      "[x]",        "{y}",
      "*alias",  "&anchor", "!tag", "%dir",        "@at",        "`tick",
      "'single", "\"dq",    "k:",   "line\nbreak", "tab\tx",     "#comment",
      "ünï",     "---",     "...",  "a,b",         "plain text",
  };
  for (const char* s : strings) {
    const json doc = {{"k", s}, {s, "v"}, {"list", {s}}};
    const std::string text = JsonToYaml(doc);
    Result<json> back = YamlToJson(text);
    ASSERT_TRUE(back.ok()) << s << "\n" << text << ErrorText(back.error());
    EXPECT_EQ(back.value(), doc) << "[" << s << "]\n" << text;
  }
}

TEST(YamlTest, ReadsPlainScalarsByTheirLooks) {
  Result<json> got = YamlToJson(
      "a: 12\nb: -3.5\nc: true\nd: null\ne: '12'\nf: hello\ng:\n"
      "h: [1, x]\ni: {j: FALSE}\nk: 99999999999999999999\n");
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  EXPECT_EQ(got.value(), json::parse(R"({"a":12,"b":-3.5,"c":true,"d":null,
    "e":"12","f":"hello","g":null,"h":[1,"x"],"i":{"j":false},
    "k":1e20})"));
}

TEST(YamlTest, EmptyDocumentIsAnEmptyObjectAndBadYamlIsAnError) {
  for (const char* empty : {"", "# only a comment\n", "---\n"}) {
    Result<json> got = YamlToJson(empty);
    ASSERT_TRUE(got.ok()) << empty;
    EXPECT_EQ(got.value(), json::object());
  }
  for (const char* bad :
       {"a: [1, 2\n", "a: b\n c: d: e\n", "{a: 1\n", "a:\n- 1\n b: 2\n"}) {
    EXPECT_FALSE(YamlToJson(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quorin::util

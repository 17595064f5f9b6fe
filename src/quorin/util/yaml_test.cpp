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

// Read keeping scalar text, then written again.
std::string Rewritten(const std::string& text) {
  YamlReadOptions options;
  options.keep_scalar_text = true;
  Result<json> doc = YamlToJson(text, options);
  EXPECT_TRUE(doc.ok()) << text << ErrorText(doc.error());
  return doc.ok() ? JsonToYaml(doc.value()) : "";
}

TEST(YamlTest, ScalarsKeepTheirTextWhenAskedTo) {
  struct Case {
    const char* in;
    const char* out;  // the value as written back
  };
  const Case cases[] = {
      // YAML 1.1 booleans that 1.2 readers take for strings.
      {"yes", "yes"},
      {"on", "on"},
      {"off", "off"},
      {"y", "y"},
      {"n", "n"},
      {"Yes", "Yes"},
      {"No", "No"},
      // Numbers whose JSON value would be written differently.
      {"010", "010"},
      {"1e3", "1e3"},
      {"+1", "+1"},
      {".inf", ".inf"},
      {"-.INF", "-.INF"},
      {".nan", ".nan"},
      {"1e999", "1e999"},
      {"0x1F", "0x1F"},
      {"1_000", "1_000"},
      {"99999999999999999999", "99999999999999999999"},
      {"True", "True"},
      // Every spelling of null means null to every reader; the parser
      // gives no text for them.
      {"~", "null"},
      {"NULL", "null"},
      // Forms that already read back the same way stay plain JSON values.
      {"true", "true"},
      {"12", "12"},
      {"1.5", "1.5"},
      {"null", "null"},
      {"plain text", "plain text"},
      {"'yes'", "\"yes\""},
      // Explicit tags are kept, the value double-quoted.
      {"!!str 010", "!!str \"010\""},
      {"!!int \"5\"", "!!int \"5\""},
      {"!custom x", "!custom \"x\""},
      // Bytes that are not UTF-8 are kept as they are.
      {"a\xff"
       "b",
       "a\xff"
       "b"},
      {"\"c\xfe\\td\"", "\"c\xfe\\td\""},
      // Control characters the reader lets through in a plain scalar are
      // written escaped, so the file reads back the same.
      {"0\x01"
       "f",
       "\"0\\x01f\""},
      {"x\x7f", "\"x\\x7F\""},
  };
  for (const Case& c : cases) {
    const std::string in =
        std::string("k: ") + c.in + "\nlist:\n- " + c.in + "\n";
    const std::string want =
        std::string("k: ") + c.out + "\nlist:\n- " + c.out + "\n";
    EXPECT_EQ(Rewritten(in), want) << c.in;
  }
  // Without the option values are read as before.
  EXPECT_EQ(YamlToJson("k: 010\n").value(), json({{"k", 10}}));
}

// Bytes YAML does not allow in a plain scalar, which the reader still lets
// through (a NUL among them), are written so that the file reads back as
// what was written.
TEST(YamlTest, RewritingTextTheReaderBarelyTookIsStable) {
  const std::string cases[] = {
      std::string("k: ye1 'yes\xff\0'\n", 15),
      std::string("k: 0\0f\n", 7),
      "k: a\x01b\n",
      "k: x\x7f\n",
      std::string("\"<<'\": bs:\0 f\n", 14),
  };
  for (const std::string& in : cases) {
    const std::string once = Rewritten(in);
    EXPECT_EQ(Rewritten(once), once) << once;
  }
}

TEST(YamlTest, KeptYesAndOnAreTrueAsKubectlReadsThem) {
  YamlReadOptions options;
  options.keep_scalar_text = true;
  json doc =
      YamlToJson("a: yes\nb: On\nc: true\nd: off\ne: 'yes'\n", options).value();
  EXPECT_TRUE(IsYamlTrue(doc["a"]));
  EXPECT_TRUE(IsYamlTrue(doc["b"]));
  EXPECT_TRUE(IsYamlTrue(doc["c"]));
  EXPECT_FALSE(IsYamlTrue(doc["d"]));
  EXPECT_FALSE(IsYamlTrue(doc["e"])) << "a quoted string is no boolean";
}

TEST(YamlTest, MergeAndValueKeyLookAlikesAreQuoted) {
  const json doc = {{"<<", "="}, {"=", "<<"}, {"list", {"<<", "="}}};
  EXPECT_EQ(JsonToYaml(doc),
            "\"<<\": \"=\"\n"
            "\"=\": \"<<\"\n"
            "list:\n"
            "- \"<<\"\n"
            "- \"=\"\n");
}

TEST(YamlTest, KeysTooLongForTheImplicitFormUseTheExplicitOne) {
  const std::string controls(300, '\x01');  // 1,200 characters escaped
  const std::string plain(1500, 'k');
  const json doc = {
      {controls, "v"}, {plain, {{"inner", 1}}}, {"short", {controls, plain}}};
  const std::string text = JsonToYaml(doc);
  EXPECT_NE(text.find("? \"\\x01\\x01"), std::string::npos) << text;
  EXPECT_NE(text.find("? " + plain + "\n:\n  inner: 1\n"), std::string::npos);
  Result<json> back = YamlToJson(text);
  ASSERT_TRUE(back.ok()) << ErrorText(back.error());
  EXPECT_EQ(back.value(), doc);
}

TEST(YamlTest, AliasesThatMultiplyAreRefused) {
  // Nine levels of nine aliases each: 387 million nodes from 380 bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  const std::string levels = "abcdefghi";
  for (size_t i = 1; i < levels.size(); ++i) {
    std::string prev = "*" + levels.substr(i - 1, 1);
    bomb += levels.substr(i, 1) + ": &" + levels.substr(i, 1) + " [" + prev;
    for (int k = 1; k < 9; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  Result<json> got = YamlToJson(bomb);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(ErrorText(got.error()).find("aliases"), std::string::npos);
  // Aliases that only share a little are fine.
  Result<json> shared = YamlToJson("a: &x {t: 1}\nb: *x\nc: *x\n");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value()["c"], json({{"t", 1}}));
}

TEST(YamlTest, DeepNestingIsAnErrorNotACrash) {
  for (const std::string& deep :
       {std::string(100000, '[') + std::string(100000, ']'),
        "a: " + std::string(5000, '{') + std::string(5000, '}')}) {
    EXPECT_FALSE(YamlToJson(deep).ok());
  }
  std::string block;
  for (int i = 0; i < 150; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_FALSE(YamlToJson(block).ok());
}

// Nested `depth` levels below "a": lists, maps under key "m", or both in
// turn, around {"k": "v"}. Built and torn down without recursion.
json Nested(int depth, const char* shape) {
  json value = {{"k", "v"}};
  for (int i = 0; i < depth; ++i) {
    const bool list = shape[0] == 'l' || (shape[0] == 'b' && i % 2 == 0);
    json outer = list ? json::array() : json::object();
    if (list) {
      outer.push_back(std::move(value));
    } else {
      outer["m"] = std::move(value);
    }
    value = std::move(outer);
  }
  json doc = json::object();
  doc["a"] = std::move(value);
  return doc;
}

TEST(YamlTest, DeepNestingIsWrittenWithoutRecursion) {
  // Far deeper than any stack a recursive writer could use: the list
  // items share their line, so the text grows with the depth only.
  const int deep = 200000;
  std::string lists = "a:\n";
  for (int i = 0; i < deep; ++i) lists += "- ";
  lists += "k: v\n";
  EXPECT_EQ(JsonToYaml(Nested(deep, "lists")), lists);

  // Maps indent each level two more blanks; lists inside maps stand level
  // with their key and take the map's first line onto their dash.
  const int maps = 3000;
  std::string indented = "a:\n";
  for (int i = 0; i < maps; ++i) {
    indented += std::string(2 + 2 * i, ' ') + "m:\n";
  }
  indented += std::string(2 + 2 * maps, ' ') + "k: v\n";
  EXPECT_EQ(JsonToYaml(Nested(maps, "maps")), indented);

  EXPECT_EQ(JsonToYaml(Nested(4, "both")),
            "a:\n"
            "  m:\n"
            "  - m:\n"
            "    - k: v\n");
  for (int depth : {1, 2, 7, 40, 97}) {
    const json doc = Nested(depth, "both");
    Result<json> back = YamlToJson(JsonToYaml(doc));
    ASSERT_TRUE(back.ok()) << depth;
    EXPECT_EQ(back.value(), doc) << depth;
  }
}

TEST(YamlTest, AFiveThousandEntryDocumentRoundTrips) {
  json doc = json::object();
  json list = json::array();
  for (int i = 0; i < 5000; ++i) {
    list.push_back({{"name", "entry-" + std::to_string(i)},
                    {"value", {{"n", i}, {"s", i % 3 ? "yes" : "x"}}}});
  }
  doc["entries"] = list;
  const std::string text = JsonToYaml(doc);
  Result<json> back = YamlToJson(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), doc);
  EXPECT_EQ(Rewritten(text), text);
}

}  // namespace
}  // namespace quorin::util

#include "quorin/review/change_records_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorin::review {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Every byte below 0x80 alone and between letters, and UTF-8 of every
// length: written as nlohmann writes the same string.
TEST(ChangeRecordsTextTest, StringsAreEscapedAsNlohmannEscapesThem) {
  std::vector<std::string> texts = {
      "", "plain", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\"b\\c/d"};
  for (int c = 0; c < 0x80; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
  }
  for (const std::string& text : texts) {
    std::string out;
    AppendJsonString(out, text);
    EXPECT_EQ(out, json(text).dump()) << json(text).dump();
    bool valid = false;
    EXPECT_EQ(JsonString(text, &valid), out);
    EXPECT_TRUE(valid);
  }
}

TEST(ChangeRecordsTextTest, StringsThatAreNotUtf8AreMarked) {
  const std::string cases[] = {"\xff",
                               "caf\xe9",
                               "\xc0\xaf" /* overlong */,
                               "\xed\xa0\x80" /* surrogate */,
                               "\xf4\x90\x80\x80" /* past U+10FFFF */,
                               "\xe2\x82" /* cut short */};
  for (const std::string& text : cases) {
    bool valid = true;
    JsonString(text, &valid);
    EXPECT_FALSE(valid) << json(text).dump(-1, ' ', false,
                                           json::error_handler_t::replace);
  }
}

RecordFields Fields(const std::string& path, int type) {
  RecordFields fields;
  fields.type = type;
  fields.fileType = "1";
  fields.currentPath = fields.oldPath = path;
  return fields;
}

// Keys in nlohmann's order whatever the order they came in; records with
// and without a hunk, away paths, modes and metadata in their places.
TEST(ChangeRecordsTextTest, RecordsComeOutSortedInNlohmannsForm) {
  ChangesText changes;
  EXPECT_EQ(changes.Text(), "{}");
  const std::vector<std::string> away = {"n1", "n\"2"};
  const json metadata = {{"new:file:size", 12},
                         {"new:binary-phid", "PHID-FILE-1"}};
  RecordFields moved = Fields("m", 8);
  moved.awayPaths = &away;
  moved.oldMode = "100644";
  RecordHunk hunk;
  hunk.oldOffset = "1";
  hunk.newOffset = "0";
  hunk.oldLength = "2";
  hunk.newLength = "0";
  hunk.delLines = 2;
  bool valid = false;
  hunk.corpusJson = JsonString("-a\n-\tb\n", &valid);
  changes.Add("m", moved, hunk);
  RecordFields binary = Fields("\xc3\xa9.bin", 3);
  binary.fileType = "3";
  binary.newMode = "100755";
  binary.metadata = &metadata;
  changes.Add("\xc3\xa9.bin", binary, std::nullopt);
  changes.Reserve("Z");
  EXPECT_TRUE(changes.contains("Z"));
  changes.Add("Z", Fields("Z", 2), std::nullopt);
  changes.Add("a//1", Fields("a", 1), std::nullopt);
  EXPECT_EQ(changes.size(), 4u);
  ASSERT_TRUE(changes.valid());

  const std::string text = changes.Text();
  const json value = json::parse(text);
  EXPECT_EQ(text, value.dump());
  std::vector<std::string> keys;
  for (const auto& [key, record] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a//1", "m", "\xc3\xa9.bin"}));
  EXPECT_EQ(value["m"],
            json::parse(R"({"awayPaths":["n1","n\"2"],"commitHash":"",
              "currentPath":"m","fileType":"1","hunks":[{"addLines":0,
              "corpus":"-a\n-\tb\n","delLines":2,"isMissingNewNewline":false,
              "isMissingOldNewline":false,"newLength":"0","newOffset":"0",
              "oldLength":"2","oldOffset":"1"}],"metadata":null,
              "newProperties":{},"oldPath":"m",
              "oldProperties":{"unix:filemode":"100644"},"type":"8"})"));
  EXPECT_EQ(value["\xc3\xa9.bin"]["metadata"], metadata);
  EXPECT_EQ(value["\xc3\xa9.bin"]["hunks"], json::array());
  EXPECT_EQ(value["\xc3\xa9.bin"]["newProperties"],
            (json{{"unix:filemode", "100755"}}));
}

TEST(ChangeRecordsTextTest, TextThatIsNotUtf8MakesTheWholeUnsendable) {
  const std::vector<std::string> away = {"ok", "\xff"};
  RecordFields in_away = Fields("p", 4);
  in_away.awayPaths = &away;
  RecordFields in_mode = Fields("p", 2);
  in_mode.newMode = "\xfe";
  const RecordFields cases[] = {Fields("\xff", 2), in_away, in_mode};
  for (const RecordFields& fields : cases) {
    ChangesText changes;
    changes.Add("p", Fields("p", 2), std::nullopt);
    EXPECT_TRUE(changes.valid());
    changes.Add("q", fields, std::nullopt);
    EXPECT_FALSE(changes.valid()) << fields.currentPath;
  }
  ChangesText by_key;
  by_key.Add("\xff", Fields("p", 2), std::nullopt);
  EXPECT_FALSE(by_key.valid());
}

}  // namespace
}  // namespace quorin::review

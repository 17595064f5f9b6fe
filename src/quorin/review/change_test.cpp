/*
 * Hands small JSON texts to DecodeChange and compares the Change that comes back, or the error
 * text when decoding fails. The first test decodes one full answer, the second goes through
 * members that are absent, null or empty, and the third through values of the wrong kind. Numbers
 * and texts both end up as texts, so expectations are written as texts throughout. Every case is
 * parsed and decoded on its own, and no state passes from one to the next.
 */
#include "quorin/review/change.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorin::review {
namespace {

using nlohmann::json;

// A change as differential.querydiffs answers it: counts as texts or
// numbers, PHP's [] for an empty property map, metadata as an object.
TEST(ChangeTest, DecodesQuerydiffsShapes) {
  const json value = json::parse(R"({
    "id": 41, "metadata": {"new:binary-phid": "PHID-FILE-x",
                           "new:file:size": 12, "note": null},
    "oldPath": null, "currentPath": "img/logo.png",
    "awayPaths": ["b", 7], "oldProperties": [],
    "newProperties": {"unix:filemode": "100755", "other": true},
    "type": 1, "fileType": "2", "commitHash": null,
    "addLines": "3", "delLines": 0,
    "hunks": [{"oldOffset": 0, "newOffset": "1", "oldLength": "0",
               "newLength": 3, "addLines": 3, "delLines": "0",
               "isMissingOldNewline": false, "isMissingNewNewline": null,
               "corpus": "+a\r\n+b\n+\u00e9\n"}]
  })");
  auto change = DecodeChange(value);
  ASSERT_TRUE(change.ok()) << ErrorText(change.error());
  const Change& c = change.value();
  EXPECT_EQ(c.ID, "41");
  // A null path decodes to the empty text, not to an error.
  EXPECT_EQ(c.OldPath, "");
  EXPECT_EQ(c.CurrentPath, "img/logo.png");
  // Items may be texts and numbers mixed in one list: 7 comes out as "7".
  EXPECT_EQ(c.AwayPaths, (std::vector<std::string>{"b", "7"}));
  EXPECT_EQ(c.Type, "1");
  EXPECT_EQ(c.FileType, "2");
  EXPECT_EQ(c.AddLines, "3");
  EXPECT_EQ(c.DelLines, "0");
  // oldProperties is a list here, so there is no mode to find, which is told apart from an empty
  // mode.
  EXPECT_EQ(c.OldFileMode, std::nullopt);
  // The boolean stored beside the mode does not make the decoding fail.
  EXPECT_EQ(c.NewFileMode, std::optional<std::string>("100755"));
  ASSERT_TRUE(c.Metadata.has_value());
  // The null note still counts as an entry, although MetadataText gives nothing for it below.
  EXPECT_EQ(c.Metadata->size(), 3u);
  EXPECT_EQ(MetadataText(c, "new:binary-phid"),
            std::optional<std::string>("PHID-FILE-x"));
  // The number is held in the map as the text 12, yet MetadataText gives no value for it: whoever
  // needs the size has to read the map.
  EXPECT_EQ(c.Metadata->at("new:file:size"), "12");
  EXPECT_EQ(MetadataText(c, "new:file:size"), std::nullopt);
  EXPECT_EQ(MetadataText(c, "note"), std::nullopt);
  EXPECT_EQ(MetadataText(c, "absent"), std::nullopt);
  ASSERT_EQ(c.Hunks.size(), 1u);
  const Hunk& h = c.Hunks[0];
  EXPECT_EQ(std::vector<std::string>({h.OldOffset, h.NewOffset, h.OldLength,
                                      h.NewLength, h.AddLines, h.DelLines}),
            std::vector<std::string>({"0", "1", "0", "3", "3", "0"}));
  EXPECT_EQ(h.Corpus, "+a\r\n+b\n+\xc3\xa9\n");
}

TEST(ChangeTest, AbsentAndNullMembers) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> old_mode;
    bool has_metadata;
  };
  // Two near pairs matter here: a mode that is present but empty stays an empty text instead of
  // nullopt, and metadata {} is present while [] counts as none.
  const Case cases[] = {
      {"all absent", "{}", std::nullopt, false},
      {"nulls", R"({"awayPaths": null, "hunks": null, "metadata": null,
                    "oldProperties": null})",
       std::nullopt, false},
      {"empty mode kept as empty", R"({"oldProperties": {"unix:filemode": ""},
                                       "metadata": {}})",
       "", true},
      {"metadata list is no metadata", R"({"metadata": [],
         "oldProperties": {"unix:filemode": 100644}})",
       "100644", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto change = DecodeChange(json::parse(tc.json));
    ASSERT_TRUE(change.ok()) << ErrorText(change.error());
    EXPECT_EQ(change->OldFileMode, tc.old_mode);
    EXPECT_EQ(change->Metadata.has_value(), tc.has_metadata);
    EXPECT_TRUE(change->AwayPaths.empty());
    EXPECT_TRUE(change->Hunks.empty());
    EXPECT_EQ(change->Type, "");
  }
}

TEST(ChangeTest, RejectsMismatchedMembers) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // The expected parts name the member and, in several cases, the kind that came. A mode is named
  // by its dotted path, and hunks keyed by "0" are refused instead of being read as a list.
  const Case cases[] = {
      {"[]", "change: expected an object, got array"},
      {R"({"type": {"x": 1}})", "\"type\": expected a text, got object"},
      {R"({"currentPath": true})", "\"currentPath\": expected a text"},
      {R"({"awayPaths": "b"})", "\"awayPaths\": expected a list, got string"},
      {R"({"awayPaths": [false]})", "\"awayPaths\": expected a text"},
      {R"({"hunks": {"0": {}}})", "\"hunks\": expected a list, got object"},
      {R"({"hunks": ["x"]})", "hunk: expected an object, got string"},
      {R"({"hunks": [{"corpus": ["x"]}]})", "\"corpus\": expected a text"},
      {R"({"newProperties": {"unix:filemode": [1]}})",
       "\"newProperties.unix:filemode\": expected a text"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto change = DecodeChange(json::parse(tc.json));
    // Must stop the case here, as a successful result has no error to read below.
    ASSERT_FALSE(change.ok());
    EXPECT_NE(ErrorText(change.error()).find(tc.error_part), std::string::npos)
        << ErrorText(change.error());
  }
}

}  // namespace
}  // namespace quorin::review

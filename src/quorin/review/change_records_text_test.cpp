#include "quorin/review/change_records_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/util/strings.h"
#include "support/fake_seams.h"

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

// Records whose corpus holds every byte a form or JSON escapes, UTF-8 and
// blanks, with keys that need escapes too.
// Records with and without a hunk; with `ahead`, every other corpus is
// stored before any record, as the diff's sections end.
void AddMixedRecords(ChangesText& changes, int count, bool ahead = false) {
  std::string bytes;
  for (int c = 1; c < 0x80; ++c) bytes += static_cast<char>(c);
  bytes += "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  std::vector<RecordHunk> hunks(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    RecordHunk& hunk = hunks[static_cast<size_t>(i)];
    hunk.oldOffset = hunk.newOffset = "1";
    hunk.oldLength = hunk.newLength = std::to_string(i);
    hunk.addLines = i;
    bool valid = false;
    hunk.corpusJson = JsonString("+" + std::to_string(i) + bytes, &valid);
    if (ahead && i % 2 == 0) {
      hunk.storedCorpus = changes.StoreCorpus(hunk.corpusJson);
      hunk.corpusJson = "\"never sent\"";
    }
  }
  for (int i = 0; i < count; ++i) {
    const std::string path = "dir \"" + std::to_string(i) + "\"/f&=+.txt";
    changes.Add(path, Fields(path, 2),
                i % 5 == 4 ? std::nullopt
                           : std::optional(hunks[static_cast<size_t>(i)]));
  }
}

// The text read back a piece at a time, plain and form-escaped: each
// joins to the same bytes whatever the size of the pieces, and each
// announced length is the exact one. Corpora stored ahead of their records
// give the same text.
TEST(ChangeRecordsTextTest, StreamsJoinToTheTextAndItsFormEscape) {
  for (auto [records, ahead] :
       {std::pair{0, false}, {1, false}, {40, false}, {1, true}, {40, true}}) {
    ChangesText changes;
    AddMixedRecords(changes, records, ahead);
    ASSERT_TRUE(changes.valid()) << changes.error();
    const std::string text = changes.Text();
    ASSERT_EQ(json::parse(text).size(), static_cast<size_t>(records));
    ChangesText in_memory;
    AddMixedRecords(in_memory, records);
    EXPECT_EQ(text, in_memory.Text()) << records;
    EXPECT_EQ(changes.TextSize(), text.size());
    const std::string form = util::FormEscape(text);
    EXPECT_EQ(changes.FormSize(), form.size());
    // All a reader gives, asked for `piece` bytes at a time.
    auto read_all = [](auto reader, size_t piece) {
      std::string buffer(piece, '\0'), all;
      for (int64_t got; (got = reader.Read(buffer.data(), piece)) > 0;) {
        EXPECT_LE(static_cast<size_t>(got), piece);
        all.append(buffer.data(), static_cast<size_t>(got));
      }
      return all;
    };
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      EXPECT_EQ(read_all(changes.Open(), piece), text)
          << records << " records, pieces of " << piece;
      EXPECT_EQ(read_all(changes.OpenForm(), piece), form)
          << records << " records, pieces of " << piece;
    }
  }
}

// Nothing of the records shows in the temporary folder at any time, and
// the one file descriptor goes with the last owner of the text.
TEST(ChangeRecordsTextTest, StoredInAFileNoOneSeesThatGoesWithTheText) {
  testing::TempDir dir;
  auto entries = [&dir] {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.path().c_str());
    for (dirent* e; d && (e = ::readdir(d));) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
        names.push_back(e->d_name);
      }
    }
    if (d) ::closedir(d);
    return names;
  };
  auto open_fds = [] {
    int count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    for (dirent* e; d && (e = ::readdir(d));) ++count;
    if (d) ::closedir(d);
    return count;
  };
  const int fds_before = open_fds();
  std::string text;
  {
    ChangesText changes(SpillFile::In(dir.path()));
    AddMixedRecords(changes, 30);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    EXPECT_EQ(open_fds(), fds_before + 1);
    text = changes.Text();
    ChangesText moved = std::move(changes);
    EXPECT_EQ(moved.Text(), text) << "the file moves with the text";
    changes = std::move(moved);
    EXPECT_EQ(changes.Text(), text);
    EXPECT_EQ(open_fds(), fds_before + 1);
    changes = ChangesText();
    EXPECT_EQ(open_fds(), fds_before) << "replaced text keeps its file open";
    AddMixedRecords(changes, 2);
    EXPECT_EQ(json::parse(changes.Text()).size(), 2u);
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_EQ(json::parse(text).size(), 30u);
}

// A text that could not be stored whole cannot be sent, says why, and
// reads back as a failure, never as a cut text; its keys are still known.
TEST(ChangeRecordsTextTest, AStoreThatFailsMakesTheTextUnsendable) {
  struct Case {
    const char* name;
    std::function<SpillFile()> file;
    std::string says;
  } cases[] = {
      {"full device",
       [] { return SpillFile(::open("/dev/full", O_RDWR | O_CLOEXEC)); },
       "No space left on device"},
      {"missing folder",
       [] { return SpillFile::In("/nonexistent/quorin-test"); },
       "/nonexistent/quorin-test"},
  };
  for (const Case& c : cases) {
    ChangesText changes(c.file());
    AddMixedRecords(changes, 3);
    EXPECT_FALSE(changes.valid()) << c.name;
    EXPECT_NE(changes.error().find(c.says), std::string::npos)
        << c.name << ": " << changes.error();
    EXPECT_EQ(changes.size(), 3u) << c.name;
    EXPECT_TRUE(changes.contains("dir \"1\"/f&=+.txt")) << c.name;
    char buffer[64];
    ChangesText::FormReader reader = changes.OpenForm();
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), -1) << c.name;
  }
}

}  // namespace
}  // namespace quorin::review

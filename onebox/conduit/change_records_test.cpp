/*
 * These tests check that change records come out of NormalizeChangesText and NormalizeChanges in
 * one stored form, however a client wrote them. Fixtures build matching pairs of sent and stored
 * records. The large comparison sends them as a map with sorted members and as a PHP-style list,
 * and runs each both as text and as decoded JSON. Smaller tables cover defaults, conversions,
 * repeated names and error texts, and nlohmann's own parser serves as the yardstick for which
 * texts count as JSON. Results are decoded before comparing, because the stored text may differ in
 * spelling from the expected value.
 */
#include "onebox/conduit/change_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace onebox::conduit {
namespace {

using Problem = NormalChanges::Problem;

// The stored records, decoded: each must be JSON whose members come in the
// order of the answer.
std::vector<Json> Decoded(const NormalChanges& normal) {
  std::vector<Json> out;
  for (const std::string& record : normal.records) {
    // With exceptions off, a record that is not JSON turns into a discarded value, which then
    // fails the caller's comparison instead of ending the test with a throw.
    out.push_back(Json::parse(record, nullptr, /*allow_exceptions=*/false));
  }
  return out;
}

// JSON as PHP's json_encode writes it (what arcanist sends): '/' as "\/",
// everything past ASCII as \uXXXX (surrogate pairs above U+FFFF), empty
// maps as [].
void PhpEncode(const Json& value, std::string& out) {
  // This must come before the general branch, which would write an empty map as {}.
  if (value.is_object() && value.empty()) {
    out += "[]";
  } else if (value.is_object() || value.is_array()) {
    out += value.is_object() ? '{' : '[';
    bool first = true;
    // For a list, items() yields the index as the key, so the key is written only for maps.
    for (auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      if (value.is_object()) {
        // Wrapping the name in a Json sends it through the string branch, so a path used as a name
        // gets the same escapes as a value.
        PhpEncode(Json(key), out);
        out += ':';
      }
      PhpEncode(item, out);
    }
    out += value.is_object() ? '}' : ']';
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // The longest escape is a surrogate pair, 12 characters and the closing null.
      char escape[32];
      if (c == '/' || c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20) {
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        uint32_t code = c & (0x3F >> extra);
        for (int k = 0; k < extra; ++k) {
          // Advancing i here consumes the continuation bytes, so the outer loop resumes at the
          // next character. There is no bounds check, so the text given must be valid UTF-8.
          code = (code << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
        }
        if (code >= 0x10000) {
          code -= 0x10000;
          std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x",
                        0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF));
        } else {
          std::snprintf(escape, sizeof escape, "\\u%04x", code);
        }
        out += escape;
      }
    }
    out += '"';
  } else {
    // Numbers, booleans and null need no special spelling.
    out += value.dump();
  }
}

std::string Php(const Json& value) {
  std::string out;
  PhpEncode(value, out);
  return out;
}

// Corpus lines that need every kind of escape.
std::string Corpus(int lines, int seed) {
  std::string corpus;
  for (int i = 0; i < lines; ++i) {
    // The marks repeat as plus, minus, blank, starting with plus; MakeSample computes its line
    // counts from this cycle, so the two must change together.
    corpus += i % 3 == 0 ? '+' : i % 3 == 1 ? '-' : ' ';
    corpus += "line " + std::to_string(seed) + "/" + std::to_string(i) +
              "\t\"quoted\" \\path\\ caf\xc3\xa9 \xf0\x9f\x98\x80 \x01\x1f\n";
  }
  return corpus;
}

// Record `i` of a range as a client sends it (quorin's or arcanist's
// member types) and as it must be stored.
struct Sample {
  // The member types vary by client, such as a number or a text for "fileType".
  Json sent;
  // This is the same for both clients, since nothing in it depends on the `arcanist` flag.
  Json stored;
};

// The record number varies the path, the metadata and the newline flag, so a record stored in the
// wrong place cannot pass for its neighbour.
Sample MakeSample(int i, bool arcanist, int corpus_lines) {
  const std::string path =
      "dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt";
  const std::string corpus = Corpus(corpus_lines, i);
  // Rounding up counts the plus lines, and the next line counts the minus lines. With 5 lines the
  // marks are + - blank + -, so add = 7 / 3 = 2 and del = 6 / 3 = 2, leaving one context line.
  const int add = (corpus_lines + 2) / 3;
  const int del = (corpus_lines + 1) / 3;
  // The old side lacks the added lines and the new side lacks the deleted ones: with 5 lines and 2
  // of each, both lengths are 3.
  const std::string old_length = std::to_string(corpus_lines - add);
  const std::string new_length = std::to_string(corpus_lines - del);
  Json hunk = {
      {"oldOffset", arcanist ? Json(1) : Json("1")},
      {"newOffset", arcanist ? Json(1) : Json("1")},
      {"oldLength", arcanist ? Json(corpus_lines - add) : Json(old_length)},
      {"newLength", arcanist ? Json(corpus_lines - del) : Json(new_length)},
      {"addLines", add},
      {"delLines", del},
      {"isMissingOldNewline", false},
      {"isMissingNewNewline", i % 5 == 0},
      {"corpus", corpus}};
  // In name order, as both clients write it.
  Json metadata = {{"hash.effect", "abc/" + path}, {"line:first", i}};
  // The null "awayPaths" and the numeric "type" are there to be converted; `stored` below holds []
  // and "2" in their places.
  Json sent = {{"metadata", metadata},
               {"oldPath", path},
               {"currentPath", path},
               {"awayPaths", nullptr},
               {"oldProperties", Json::object()},
               {"newProperties", {{"unix:filemode", "100644"}}},
               {"type", 2},
               {"fileType", arcanist ? Json(1) : Json("1")},
               {"commitHash", ""},
               {"addLines", add},
               {"delLines", del},
               {"hunks", Json::array({hunk})}};
  // Counts and offsets are texts here, while the newline flags stay booleans and the corpus is
  // unchanged.
  Json stored_hunk = {{"oldOffset", "1"},
                      {"newOffset", "1"},
                      {"oldLength", old_length},
                      {"newLength", new_length},
                      {"addLines", std::to_string(add)},
                      {"delLines", std::to_string(del)},
                      {"isMissingOldNewline", false},
                      {"isMissingNewNewline", i % 5 == 0},
                      {"corpus", corpus}};
  Json stored = {{"metadata", metadata},
                 {"oldPath", path},
                 {"currentPath", path},
                 {"awayPaths", Json::array()},
                 {"oldProperties", Json::object()},
                 {"newProperties", {{"unix:filemode", "100644"}}},
                 {"type", "2"},
                 {"fileType", "1"},
                 {"commitHash", ""},
                 {"addLines", std::to_string(add)},
                 {"delLines", std::to_string(del)},
                 {"hunks", Json::array({stored_hunk})}};
  return {sent, stored};
}

// A range of `count` records, the first with a corpus of 5,000 lines, in
// the shape and text each client sends; and the records to be stored.
struct Range {
  std::string quorin;    // map keyed by path, members sorted, nlohmann style
  std::string arcanist;  // list, PHP's escapes and types
  std::vector<Json> stored;
};

Range MakeRange(int count) {
  // Plain nlohmann::json sorts its members, unlike Json, which keeps the order they were added in.
  nlohmann::json by_path = nlohmann::json::object();
  Json list = Json::array();
  Range range;
  for (int i = 0; i < count; ++i) {
    // The other records have 1 to 40 lines: record 39 gets 40 and record 40 starts again at 1.
    const int lines = i == 0 ? 5000 : 1 + i % 40;
    Sample quorin = MakeSample(i, false, lines);
    // Going through text rebuilds the record with sorted members at every level, so the normaliser
    // has to put them back into the stored order.
    by_path[quorin.sent["currentPath"].get<std::string>()] =
        nlohmann::json::parse(quorin.sent.dump());
    list.push_back(MakeSample(i, true, lines).sent);
    // One expected list serves both clients, as both samples are made from the same number and
    // line count.
    range.stored.push_back(quorin.stored);
  }
  range.quorin = by_path.dump();
  range.arcanist = Php(list);
  // The map is written by path, so it is stored in that order.
  std::sort(range.stored.begin(), range.stored.end(),
            [](const Json& a, const Json& b) {
              // This is the byte order of the map's keys, so "dir0/file105.txt" comes before
              // "dir0/file14.txt" although record 14 was made first.
              return a["currentPath"] < b["currentPath"];
            });
  return range;
}

TEST(NormalizeChanges, StoresWhatEachClientSendsAsTheSameRecords) {
  const Range range = MakeRange(300);
  // Guards the fixture: the comparison is meant to run on a large text.
  ASSERT_GT(range.quorin.size(), 500'000u);
  // The list keeps the order sent; the map is answered by path.
  std::vector<Json> listed = range.stored;
  // "line:first" holds the record's number, so sorting by it restores the order in which MakeRange
  // filled the list.
  std::sort(listed.begin(), listed.end(), [](const Json& a, const Json& b) {
    return a["metadata"]["line:first"] < b["metadata"]["line:first"];
  });
  struct Case {
    const char* name;
    NormalChanges normal;
    // A reference to `range.stored` or `listed`, both of which outlive the table.
    const std::vector<Json>& expected;
  };
  const Case cases[] = {
      {"quorin text", NormalizeChangesText(range.quorin), range.stored},
      {"arcanist text", NormalizeChangesText(range.arcanist), listed},
      {"quorin decoded", NormalizeChanges(Json::parse(range.quorin)),
       range.stored},
      {"arcanist decoded", NormalizeChanges(Json::parse(range.arcanist)),
       listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.normal.problem, Problem::kNone) << c.normal.error;
    const std::vector<Json> records = Decoded(c.normal);
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(records.size(), c.expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
      // ordered_json compares member order too.
      ASSERT_EQ(records[i], c.expected[i]) << "record " << i;
    }
  }
}

// The rules for members that are missing, null, of another type, repeated
// or written unusually, one record each.
TEST(NormalizeChanges, FillsConvertsAndKeepsMembersAsDecodingWould) {
  struct Case {
    const char* name;
    std::string text;
    Json stored;  // the one record
  };
  // What a record with no members becomes. The defaults are not uniform: "type" is an empty text
  // while "fileType" is "1", and the totals are "0" even without hunks.
  const Json bare = Json::parse(
      R"({"metadata":null,"oldPath":"","currentPath":"","awayPaths":[],)"
      R"("oldProperties":{},"newProperties":{},"type":"","fileType":"1",)"
      R"("commitHash":"","addLines":"0","delLines":"0","hunks":[]})");
  // Updating a member that exists leaves it where it is, so a case may list its changes in any
  // order and still expect the stored member order.
  auto with = [&bare](Json changes) {
    Json out = bare;
    out.update(changes);
    return out;
  };
  // Missing offsets and counts become "0", missing newline flags false and a missing corpus an
  // empty text.
  const Json bare_hunk = Json::parse(
      R"({"oldOffset":"0","newOffset":"0","oldLength":"0","newLength":"0",)"
      R"("addLines":"0","delLines":"0","isMissingOldNewline":false,)"
      R"("isMissingNewNewline":false,"corpus":""})");
  // The record's own totals are not adjusted here, so a case that expects others states them. In
  // the case on totals, "2" and 5 make "7" while " 3" with its blank adds nothing; 1 and "4" make
  // "5" while "x" adds nothing; and the "99" sent for the record is ignored.
  auto hunk = [&bare_hunk](Json changes) {
    Json out = bare_hunk;
    out.update(changes);
    return out;
  };
  // Converted numbers take the text nlohmann would dump, not the one sent: 1E2 is a floating value
  // and becomes "100.0", and -0 is an integer and becomes "0". An integer too large for 64 bits
  // turns floating, hence "1.2345678901234568e+20", and 1e-400 underflows to 0.0 rather than being
  // refused. Where a member is repeated, an unreadable earlier value such as "hunks":[5] does no
  // harm once a readable one follows.
  const Case cases[] = {
      {"empty record", "[{}]", bare},
      {"nulls",
       R"([{"metadata":null,"awayPaths":null,"oldProperties":null,)"
       R"("hunks":null,"type":null,"fileType":null}])",
       bare},
      {"blanks and a byte order mark",
       "\xEF\xBB\xBF \r\n\t[ {\n \"type\" :\t3 , \"hunks\" : [ { } ] } ]\n ",
       with({{"type", "3"}, {"hunks", Json::array({bare_hunk})}})},
      {"numbers as nlohmann writes them",
       R"([{"type":1E2,"oldPath":-0,"currentPath":123456789012345678901,)"
       R"("commitHash":0.5,"hunks":[{"oldOffset":1.0,"addLines":-2,)"
       R"("delLines":3e0,"newLength":7e1,"corpus":-1.5E-1}],)"
       R"("awayPaths":1e-400,"metadata":18446744073709551616}])",
       with({{"type", "100.0"},
             {"oldPath", "0"},
             {"currentPath", "1.2345678901234568e+20"},
             {"commitHash", "0.5"},
             {"awayPaths", 0.0},
             {"metadata", 18446744073709551616.0},
             {"hunks", Json::array({hunk({{"oldOffset", "1.0"},
                                          {"addLines", "-2"},
                                          {"delLines", "3.0"},
                                          {"newLength", "70.0"},
                                          {"corpus", "-0.15"}})})}})},
      {"other types fall back",
       R"([{"type":true,"oldPath":["a"],"currentPath":{"a":1},)"
       R"("hunks":[{"oldOffset":false,"addLines":[],"corpus":{}}]}])",
       with({{"hunks", Json::array({bare_hunk})}})},
      {"counts are totals of whole numbers",
       R"([{"addLines":"99","hunks":[{"addLines":"2","delLines":1},)"
       R"({"addLines":" 3","delLines":"4"},{"addLines":5,"delLines":"x"}]}])",
       with({{"addLines", "7"},
             {"delLines", "5"},
             {"hunks",
              Json::array({hunk({{"addLines", "2"}, {"delLines", "1"}}),
                           hunk({{"addLines", " 3"}, {"delLines", "4"}}),
                           hunk({{"addLines", "5"}, {"delLines", "x"}})})}})},
      {"kept as sent",
       R"([{"metadata":[1,{"b":null,"a":[]}],"awayPaths":"x",)"
       R"("oldProperties":[ ],"newProperties":[1],"hunks":[{)"
       R"("isMissingOldNewline":"yes","isMissingNewNewline":{"k":[]},)"
       R"("corpus":5}]}])",
       with({{"metadata", Json::parse(R"([1,{"b":null,"a":[]}])")},
             {"awayPaths", "x"},
             {"newProperties", Json::array({1})},
             {"hunks", Json::array({hunk(
                           {{"isMissingOldNewline", "yes"},
                            {"isMissingNewNewline", {{"k", Json::array()}}},
                            {"corpus", "5"}})})}})},
      {"escapes decoded",
       R"([{"currentPath":"a\/b\u00e9\ud83d\ude00\"\\\b\f\n\r\t\u0000",)"
       R"("hunks":[{"corpus":"\/\u0041"}]}])",
       with({{"currentPath",
              std::string("a/b\xc3\xa9\xf0\x9f\x98\x80\"\\\b\f\n\r\t") +
                  std::string(1, '\0')},
             {"hunks", Json::array({hunk({{"corpus", "/A"}})})}})},
      {"escaped member names", R"([{"\u0074ype":"t","hunk\u0073":[{}]}])",
       with({{"type", "t"}, {"hunks", Json::array({bare_hunk})}})},
      {"a repeated member: its last value",
       R"([{"type":"a","metadata":{"x":1,"x":2},"hunks":[5],"type":"b",)"
       R"("hunks":[{"corpus":"c","corpus":"d"}]}])",
       with({{"type", "b"},
             {"metadata", {{"x", 2}}},
             {"hunks", Json::array({hunk({{"corpus", "d"}})})}})},
      {"unknown members skipped",
       R"([{"id":"9","hunks":[{"x":[[[{}]]],"corpus":"c"}],"y":{"z":[1,2]}}])",
       with({{"hunks", Json::array({hunk({{"corpus", "c"}})})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NormalChanges normal = NormalizeChangesText(c.text);
    ASSERT_EQ(normal.problem, Problem::kNone) << normal.error;
    const std::vector<Json> records = Decoded(normal);
    // Must hold before records[0] is read.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], c.stored);
  }
}

TEST(NormalizeChanges, ARepeatedPathKeepsItsPlaceAndTakesTheLastRecord) {
  // The first "b" is not even an object, yet it fixes the position: the later "b" is answered
  // first, then "a" and "c", giving types 2, 1, 3.
  const NormalChanges normal = NormalizeChangesText(
      R"({"b":5,"a":{"type":"1"},"b":{"type":"2"},"c":{"type":"3"}})");
  ASSERT_EQ(normal.problem, Problem::kNone) << normal.error;
  std::vector<std::string> types;
  for (const Json& record : Decoded(normal)) types.push_back(record["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"2", "1", "3"}));
}

TEST(NormalizeChanges, DecodedTextsThatAreNotUtf8AreStoredWithReplacements) {
  // These values are built directly because the parser would refuse such bytes; nlohmann does not
  // check a string's encoding when it is constructed.
  Json changes = Json::array(
      {{{"currentPath", "a\xff"}, {"hunks", {{{"corpus", "+\xc3\n"}}}}}});
  const NormalChanges normal = NormalizeChanges(changes);
  ASSERT_EQ(normal.problem, Problem::kNone) << normal.error;
  const std::vector<Json> records = Decoded(normal);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["currentPath"], "a\xef\xbf\xbd");
  // The \xc3 announces a second byte that never comes. Only that byte is replaced, and the newline
  // after it survives.
  EXPECT_EQ(records[0]["hunks"][0]["corpus"], "+\xef\xbf\xbd\n");
}

TEST(NormalizeChanges, RefusesWhatIsNotJsonBeforeReadingRecords) {
  // Each entry spoils an otherwise valid corpus. They cover overlong forms, encoded surrogates,
  // values past U+10FFFF, stray or cut-off sequences, raw control characters, and escapes that are
  // malformed or leave a surrogate unpaired. The null byte needs the counted constructor, since a
  // literal would end at it.
  const std::string bad_bytes[] = {
      "\xc0\xaf",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xe0\x9f\xbf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xff",
      "\x80",
      "\xc3",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc3\x28",
      std::string(1, '\0'),
      "\x1f",
      "\n",
      "\\x",
      "\\u12",
      "\\u12g4",
      "\\ud800",
      "\\ud800\\u0041",
      "\\udc00",
      "\\ud800\\ud800",
      "\\",
  };
  // Faults outside the corpus. Numbers too large for a double, such as 1e999 or 400 nines, are
  // refused as well, and a byte order mark counts only when complete and at the very start.
  std::vector<std::string> texts = {
      "",
      " ",
      "[",
      "{",
      "[1,]",
      R"({"a":{},})",
      "[] x",
      "[][]",
      "01",
      "[01]",
      "[1.]",
      "[-]",
      "[1e]",
      "[.5]",
      "[+1]",
      "[nul]",
      "[True]",
      "[nulls]",
      "[1e999]",
      "[-2e308]",
      "[" + std::string(400, '9') + "]",
      R"({"a" {}})",
      R"({a:{}})",
      R"({"a":{"hunks":[{"corpus":"x"}})",
      R"([{"hunks":[{"corpus":"x"]}])",
      "\xEF\xBB[]",
      " \xEF\xBB\xBF[]",
      "[\"unterminated]",
      // A fault a record has is not answered when the text is not JSON.
      R"([5, {"hunks":{}}, {"hunks":[1]}, ])",
  };
  for (const std::string& bytes : bad_bytes) {
    // The lone backslash entry works by escaping the closing quote, which leaves the string
    // without an end.
    texts.push_back("[{\"hunks\":[{\"corpus\":\"ok\\n" + bytes + "\"}]}]");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(Json::accept(text));  // the fixture itself
    const NormalChanges normal = NormalizeChangesText(text);
    EXPECT_EQ(normal.problem, Problem::kNotJson);
    // Records read before the fault must not be handed out.
    EXPECT_TRUE(normal.records.empty());
  }
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Reading each byte as unsigned keeps 0xff from being widened to a negative int, which would
  // print as more than two digits.
  for (unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Every two-byte sequence, and each lead byte of a longer one with the
// edges of its ranges, inside a corpus: accepted exactly when nlohmann's
// parser accepts it, which is what the stored records are read back with.
TEST(NormalizeChanges, AcceptsTheUtf8ThatDecodingAccepts) {
  // The second byte's range depends on the lead: from a0 after E0, up to 9f after ED, from 90
  // after F0 and up to 8f after F4. Both sides of these limits are listed, along with values that
  // are no continuation bytes at all.
  const unsigned char edges[] = {0x00, 0x20, 0x7f, 0x80, 0x8f, 0x90,
                                 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  std::vector<std::string> sequences;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        // Completes a four-byte character when the lead is F0 to F4 and the middle bytes are in
        // range.
        sequences.push_back({static_cast<char>(a), static_cast<char>(b),
                             static_cast<char>(c), '\x80'});
        // After a four-byte lead, the last \xbf is one continuation byte too many.
        sequences.push_back({static_cast<char>(a), static_cast<char>(b),
                             static_cast<char>(c), '\xbf', '\xbf'});
      }
    }
  }
  int accepted = 0;
  for (size_t i = 0; i < sequences.size(); ++i) {
    const std::string& sequence = sequences[i];
    // At every offset within a run of plain bytes, which is read in blocks.
    const std::string text = "[{\"hunks\":[{\"corpus\":\"" +
                             std::string(i % 13, 'p') + sequence +
                             "pppppppp\"}]}]";
    const bool json = Json::accept(text);
    accepted += json;
    const NormalChanges normal = NormalizeChangesText(text);
    // An assertion, so that the first disagreement ends the test instead of flooding the output
    // from over 120,000 sequences.
    ASSERT_EQ(normal.problem == Problem::kNone, json)
        << "bytes " << Hex(sequence);
    if (json) {
      EXPECT_EQ(Decoded(normal)[0]["hunks"][0]["corpus"],
                Json::parse(text)[0]["hunks"][0]["corpus"]);
    }
  }
  // Agreement alone would also hold if both sides refused everything. Pairs of plain characters
  // give 94 * 94 = 8836 accepted texts and two-byte characters 30 * 64 = 1920, already 10,756
  // together.
  EXPECT_GT(accepted, 10000);
}

TEST(NormalizeChanges, NamesTheFirstRecordThatCannotBeRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The path in a message is the converted one: p\/q is shown as p/q, the number 7 as 7, and a
  // missing path leaves two blanks in a row. It is found even when "currentPath" follows the bad
  // hunks. Order counts too: the repeated "b" keeps first place with its last value 7, so it is
  // reported before the bad hunks of "a".
  const Case cases[] = {
      {"5", "\"changes\" must be a map or a list of change records"},
      {R"("[]")", "\"changes\" must be a map or a list of change records"},
      {"null", "\"changes\" must be a map or a list of change records"},
      {"[{}, 5]", "every change must be an object"},
      {R"({"a":[]})", "every change must be an object"},
      {R"([{"currentPath":"p\/q","hunks":{}}])",
       "the hunks of p/q are not a list"},
      {R"([{"hunks":"x"}])", "the hunks of  are not a list"},
      {R"([{"hunks":[{},[]],"currentPath":7}])",
       "a hunk of 7 is not an object"},
      {R"([{"currentPath":"a","hunks":[1]},{"hunks":{}},3])",
       "a hunk of a is not an object"},
      {R"({"b":{},"a":{"hunks":5},"b":7})", "every change must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both entry points must give the same message, whether or not the text was decoded
    // beforehand.
    for (const NormalChanges& normal :
         {NormalizeChangesText(c.text),
          NormalizeChanges(Json::parse(c.text))}) {
      EXPECT_EQ(normal.problem, Problem::kUnreadable);
      EXPECT_EQ(normal.error, c.error);
      EXPECT_TRUE(normal.records.empty());
    }
  }
  // A repeated path or member replaces what was wrong with it.
  for (const char* text : {R"({"a":5,"a":{}})", R"([{"hunks":5,"hunks":[]}])",
                           R"([{"hunks":[1],"hunks":null}])"}) {
    SCOPED_TRACE(text);
    // Only the text entry point is tried, since decoding to Json first would already have dropped
    // the earlier values.
    EXPECT_EQ(NormalizeChangesText(text).problem, Problem::kNone);
  }
}

}  // namespace
}  // namespace onebox::conduit

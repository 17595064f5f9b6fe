/*
 * Compares whole rendered tables with their expected text, so widths, alignment, wrapping and
 * borders are checked together. The cases vary the cell text and the style, and the last test
 * calls LooksNumeric directly, since it decides which cells go to the right.
 */
#include "quorin/util/table.h"

#include <gtest/gtest.h>

namespace quorin::util {
namespace {

// The longest name has 18 columns, so NAME (4) leaves a gap of 14 and gets 7 blanks on each side,
// plus the fixed blank next to each bar.
TEST(TableTest, HeaderCentredTextLeftNumbersRight) {
  EXPECT_EQ(RenderTable({"Name", "Number of Nodes"},
                        {{"demo", "3"}, {"a-much-longer-name", "1,024"}}),
            "+--------------------+-----------------+\n"
            "|        NAME        | NUMBER OF NODES |\n"
            "+--------------------+-----------------+\n"
            "| demo               |               3 |\n"
            "| a-much-longer-name |           1,024 |\n"
            "+--------------------+-----------------+\n");
}

// The widest name is four Hangul syllables, 8 columns. "cafe" with its combining accent is five
// code points in 4 columns, so it gets 4 blanks of padding.
TEST(TableTest, WideAndCombiningCharactersCountByDisplayColumns) {
  // CJK ideographs, Hangul and full-width forms take two columns each;
  // combining accents none; accented Latin one.
  EXPECT_EQ(RenderTable({"Name", "Zone"}, {{"集群一", "東京"},
                                           {"클러스터", "ｚｏｎｅ"},
                                           {"cafe\u0301", "ü"},
                                           {"plain", "x"}}),
            "+----------+----------+\n"
            "|   NAME   |   ZONE   |\n"
            "+----------+----------+\n"
            "| 集群一   | 東京     |\n"
            "| 클러스터 | ｚｏｎｅ |\n"
            "| cafe\u0301     | ü        |\n"
            "| plain    | x        |\n"
            "+----------+----------+\n");
}

TEST(TableTest, WideTextWrapsByColumns) {
  TableStyle style;
  style.wrap_width = 10;
  // Five two-column words: two fit on a line of ten columns.
  EXPECT_EQ(RenderTable({"D"}, {{"一二 三四 五六 七八 九十"}}, style),
            "+-----------+\n"
            "|     D     |\n"
            "+-----------+\n"
            "| 一二 三四 |\n"
            "| 五六 七八 |\n"
            "| 九十      |\n"
            "+-----------+\n");
}

TEST(TableTest, EmptyTableHasHeaderAndBordersOnly) {
  // The border under the header and the closing one are both drawn, so they meet when there are no
  // rows.
  EXPECT_EQ(RenderTable({"Name", "Zone"}, {}),
            "+------+------+\n"
            "| NAME | ZONE |\n"
            "+------+------+\n"
            "+------+------+\n");
}

TEST(TableTest, LongTextWrapsAtWordsAndOtherCellsStayOnTheFirstLine) {
  // Wrapped at 30 columns; a word longer than that keeps a line of its own
  // and sets the column's width.
  EXPECT_EQ(
      RenderTable({"Details", "N"},
                  {{"the quick brown fox jumps over the lazy dog", "7"},
                   {"averyveryveryveryverylongwordthatcannotbreak x", "8"}}),
      "+----------------------------------------------+---+\n"
      "|                   DETAILS                    | N |\n"
      "+----------------------------------------------+---+\n"
      "| the quick brown fox jumps over               | 7 |\n"
      "| the lazy dog                                 |   |\n"
      "| averyveryveryveryverylongwordthatcannotbreak | 8 |\n"
      "| x                                            |   |\n"
      "+----------------------------------------------+---+\n");
}

TEST(TableTest, CentredVariantWithRowLinesAndWiderWrap) {
  TableStyle style;
  // The long detail has 32 columns: it stays on one line here but would wrap at the default of 30.
  // The cell "12" shows that `centre_all` overrides the alignment of numbers.
  style.wrap_width = 40;
  style.centre_all = true;
  style.row_lines = true;
  EXPECT_EQ(
      RenderTable({"Credential Name", "Provider", "Details"},
                  {{"mycred", "aws", "AWS key AKIA at 10:00 01-02-2024"},
                   {"c2", "gce", "12"}},
                  style),
      "+-----------------+----------+----------------------------------+\n"
      "| CREDENTIAL NAME | PROVIDER |             DETAILS              |\n"
      "+-----------------+----------+----------------------------------+\n"
      "|     mycred      |   aws    | AWS key AKIA at 10:00 01-02-2024 |\n"
      "+-----------------+----------+----------------------------------+\n"
      "|       c2        |   gce    |                12                |\n"
      "+-----------------+----------+----------------------------------+\n");
}

TEST(TableTest, NumericCells) {
  // The group rules fail in different places: ",123" has no digit before its comma, "1234,567" has
  // four, and "1,23" ends in a short group. Without commas, any number of digits passes.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},          {"-12", true},       {"1,234", true},
      {"12,345,678", true}, {"3.25", true},      {"1234", true},
      {"", false},          {"-", false},        {"1,23", false},
      {",123", false},      {"1.", false},       {"12a", false},
      {"v1.2", false},      {"1234,567", false},
  };
  for (const auto& [cell, numeric] : cases) {
    EXPECT_EQ(LooksNumeric(cell), numeric) << cell;
  }
}

}  // namespace
}  // namespace quorin::util

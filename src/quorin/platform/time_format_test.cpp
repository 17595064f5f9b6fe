/*
 * Checks FormatIn with fixed moments in several zones and formats, then Format with and without a
 * stored login.
 */
#include "quorin/platform/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/fake_seams.h"

namespace quorin::platform {
namespace {

// 14:07:00 UTC on 5 January 2017.
constexpr std::int64_t k20170105_1407Utc = 1483625220;

struct FormatCase {
  const char* zone;
  const char* time_format;
  const char* date_format;
  const char* want;
};

// The same moment moves with the zone: Dhaka is six hours ahead, giving 20:07, and New York in
// January five behind, giving 9:07.
TEST(TimeFormatTest, ZoneAndFormatTable) {
  const FormatCase cases[] = {
      {"UTC", "", "", "2:07PM 05-01-2017"},
      {"UTC", "H:i", "Y-m-d", "14:07 2017-01-05"},
      {"UTC", "g:i A", "n/j/Y", "2:07PM 5-1-2017"},
      {"UTC", "bogus", "bogus", "2:07PM 05-01-2017"},
      {"Asia/Dhaka", "H:i", "d-m-Y", "20:07 05-01-2017"},
      {"America/New_York", "g:i A", "Y-m-d", "9:07AM 2017-01-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIn(k20170105_1407Utc, c.zone, c.time_format, c.date_format),
              c.want)
        << c.zone << " " << c.time_format << " " << c.date_format;
  }
  // Midnight and noon both have hour % 12 equal to 0, so only the suffix tells them apart.
  EXPECT_EQ(FormatIn(1483574400, "UTC", "", ""), "12:00AM 05-01-2017");
  EXPECT_EQ(FormatIn(1483617600, "UTC", "", ""), "12:00PM 05-01-2017");
}

TEST(TimeFormatTest, UnknownZoneFallsBackToTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  // Differs from UTC, so a wrong fallback to UTC would show 14:07.
  setenv("TZ", "Asia/Dhaka", 1);
  EXPECT_EQ(FormatIn(k20170105_1407Utc, "No/Such_Zone", "H:i", ""),
            "20:07 05-01-2017");
  EXPECT_EQ(FormatIn(k20170105_1407Utc, "", "H:i", ""), "20:07 05-01-2017");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ is not the same as an empty one.
    unsetenv("TZ");
  }
}

TEST(TimeFormatTest, FormatNeedsALogin) {
  testing::FakeSeams f;
  EXPECT_EQ(f.RunToExit([&] { Format(f.seams(), 0); }), 1);
  f.WriteStore(R"({"context":"a.x","auths":[{"env":"prod","team_id":"a",
    "settings":{"time_zone":"UTC","time_format":"H:i","date_format":"Y-m-d"},
    "network":{"team_urls":{"base_addr":"x"}}}]})");
  EXPECT_EQ(Format(f.seams(), k20170105_1407Utc), "14:07 2017-01-05");
}

}  // namespace
}  // namespace quorin::platform

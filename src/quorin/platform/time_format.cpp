/*
 * Writes a moment as time and date in a chosen zone. Format takes the preferences from the current
 * login and hands them to FormatIn, which converts the seconds to civil time once and joins the
 * two parts with a space.
 */
#include "quorin/platform/time_format.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstdio>

#include "quorin/login/store.h"

namespace quorin::platform {
namespace {

std::string TimePart(const absl::CivilSecond& t, const std::string& format) {
  char buf[16];
  if (format == "H:i") {
    std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour(), t.minute());
  } else {  // "g:i A" and anything unknown
    // On the twelve-hour clock hours 0 and 12 both show as 12, and 14 shows as 2.
    int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d%s", hour, t.minute(),
                  t.hour() < 12 ? "AM" : "PM");
  }
  return buf;
}

std::string DatePart(const absl::CivilSecond& t, const std::string& format) {
  char buf[32];
  // Copied to long long to match the %lld conversions below.
  const long long year = t.year();
  if (format == "Y-m-d") {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", year, t.month(),
                  t.day());
  } else if (format == "n/j/Y") {
    std::snprintf(buf, sizeof buf, "%d-%d-%04lld", t.day(), t.month(), year);
  } else {  // "d-m-Y" and anything unknown
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04lld", t.day(), t.month(),
                  year);
  }
  return buf;
}

}  // namespace

std::string FormatIn(std::int64_t seconds, const std::string& time_zone,
                     const std::string& time_format,
                     const std::string& date_format) {
  absl::TimeZone zone;
  // LoadTimeZone leaves UTC in zone when the name is unknown, so the local zone has to be assigned
  // over it.
  if (time_zone.empty() || !absl::LoadTimeZone(time_zone, &zone)) {
    zone = absl::LocalTimeZone();
  }
  absl::CivilSecond t =
      absl::ToCivilSecond(absl::FromUnixSeconds(seconds), zone);
  return TimePart(t, time_format) + " " + DatePart(t, date_format);
}

std::string Format(Seams& seams, std::int64_t seconds) {
  login::Auth auth = login::GetAuthOrDie(seams);
  return FormatIn(seconds, auth.Settings.TimeZone, auth.Settings.TimeFormat,
                  auth.Settings.DateFormat);
}

}  // namespace quorin::platform

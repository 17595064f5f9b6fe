#pragma once

#include <cstdint>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::platform {

// `seconds` since 1970-01-01 UTC as "<time> <date>" in the zone and formats
// the current login prefers; without a login the process ends with the
// authentication message.
std::string Format(Seams& seams, std::int64_t seconds);

// The same for explicit preferences. An empty or unknown zone means the
// computer's local zone; unknown formats fall back to "g:i A" and "d-m-Y".
std::string FormatIn(std::int64_t seconds, const std::string& time_zone,
                     const std::string& time_format,
                     const std::string& date_format);

}  // namespace quorin::platform

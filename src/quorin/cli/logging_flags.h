#pragma once

#include <vector>

#include "quorin/cli/command.h"
#include "quorin/util/error.h"

namespace quorin::cli {

// The leveled logger's flags, accepted by every command.
std::vector<FlagSpec> LoggingFlags();

// Hands the logging flags given on the command line to the logger.
Error ApplyLoggingFlags(const Invocation& inv);

}  // namespace quorin::cli

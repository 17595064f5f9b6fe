#pragma once

// The `-o/--output` flag of the list commands: the table people read by
// default, or the records as JSON or YAML for scripts.

#include <string>

#include "quorin/cli/command.h"
#include "quorin/platform/records.h"
#include "quorin/util/error.h"

namespace quorin::cli {

using platform::OutputFormat;

FlagSpec OutputFlag();

// The format a flag value names; anything else is an error naming it.
Result<OutputFormat> ParseOutputFormat(const std::string& text);

// The invocation's format: the table when the command has no such flag.
// Callers check the value first (cli::Run does, before the pre-run).
OutputFormat OutputFormatOf(const Invocation& inv);

}  // namespace quorin::cli

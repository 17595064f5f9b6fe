#pragma once

// Comma-separated records with the usual quoting: a field in double quotes
// may hold commas, line breaks and "" for a quote.

#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::credential {

using CsvRecords = std::vector<std::vector<std::string>>;

// Every record must have as many fields as the first. Empty lines are
// skipped; "\r\n" ends a record like "\n". A quote inside an unquoted field,
// text after a closing quote or an unterminated quote is an error.
Result<CsvRecords> ParseCsv(const std::string& text);

}  // namespace quorin::credential

#pragma once

// A command line split into words as a shell splits a simple command:
// blanks and tabs separate words, single quotes keep everything up to the
// next single quote, double quotes group text (a backslash there escapes
// only '"', '\\', '$' and '`'), a backslash outside quotes escapes the next
// character. Nothing is expanded.

#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::cluster {

// An unterminated quote, a trailing backslash or a line without any word is
// an error.
Result<std::vector<std::string>> SplitCommandLine(const std::string& line);

}  // namespace quorin::cluster

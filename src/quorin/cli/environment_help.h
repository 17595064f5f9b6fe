#pragma once

#include <string>

namespace quorin::cli {

// The environment section of `quorin --help` and of the manual page: a
// heading, then one "  NAME  meaning" line per variable.
std::string EnvironmentHelp();

}  // namespace quorin::cli

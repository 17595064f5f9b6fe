#pragma once

#include <string>
#include <vector>

#include "quorin/cli/command.h"

namespace quorin::cli {

// Every named flag of the command must have been given on the command line;
// otherwise the message and exit status 3. Names that are no flag of the
// command are skipped.
void EnsureRequiredFlags(Invocation& inv,
                         const std::vector<std::string>& names);

// At least one of the named flags must have been given; otherwise the
// message and exit status 3.
void EnsureAlterableFlags(Invocation& inv,
                          const std::vector<std::string>& names);

}  // namespace quorin::cli

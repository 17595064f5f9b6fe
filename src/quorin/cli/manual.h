#pragma once

// The manual page quorin(1), generated from the command tree: one
// subsection per visible command with its texts, usage, flags and
// examples, then the global flags and the environment.

#include <memory>
#include <string>

#include "quorin/cli/command.h"

namespace quorin::cli {

// The page in man(7) markup; `version` and `date` (YYYY-MM-DD) go in the
// page's header.
std::string ManPage(const CommandSpec& root, const std::string& version,
                    const std::string& date);

// Text escaped for a roff text line: backslashes, hyphens and a leading
// control character.
std::string RoffText(const std::string& text);

// The hidden `__man` command that prints the page (used by the build).
std::unique_ptr<CommandSpec> ManCommand();

}  // namespace quorin::cli

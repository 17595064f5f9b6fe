#pragma once

// `config npm`: the Storvik registry's keys in ~/.npmrc.

#include <string>
#include <utility>
#include <vector>

#include "quorin/login/auth.h"
#include "quorin/util/seams.h"

namespace quorin::artifacts {

inline constexpr const char* kNpmWriteFailed =
    "Failed to configure Npm, Cause : ";

using NpmKeys = std::vector<std::pair<std::string, std::string>>;

// The six keys that point npm at the registry `host` with the login's
// credentials, in the order they are added to a file lacking them.
NpmKeys StorvikNpmKeys(const login::Auth& auth, const std::string& host);

// `text` with each of `keys` set in the part before the first section header:
// the first line of that key takes the new value in place, later lines of the
// same key there are dropped, missing keys follow the part's last line. Every
// other line (comments, sections, blank lines) is kept as it is.
std::string SetNpmKeys(const std::string& text, const NpmKeys& keys);

std::string NpmrcPath(const Seams& seams);

// Ends the process on failure with the message of the command.
void ConfigNPM(Seams& seams, const login::Auth& auth);

}  // namespace quorin::artifacts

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

// The keys that point npm at the registry `host` with the login's
// credentials, in the order they are added to a file lacking them. The two
// "always-auth" keys come only with `always_auth`: npm ignores them since
// 7.11.1 and newer releases warn about them on every command.
NpmKeys StorvikNpmKeys(const login::Auth& auth, const std::string& host,
                       bool always_auth);

// The "always-auth" keys of the registry `host`, which StorvikNpmKeys leaves
// out for an npm that no longer reads them.
std::vector<std::string> NpmAlwaysAuthKeys(const std::string& host);

// Whether an npm whose `npm --version` printed `version` still reads
// "always-auth": releases before 7.11.1 do. Output that is not a version
// counts as such an npm, whose keys do no harm elsewhere.
bool NpmReadsAlwaysAuth(const std::string& version);

// `text` with each of `keys` set in the part before the first section header:
// the first line of that key takes the new value in place, later lines of the
// same key there are dropped, missing keys follow the part's last line. Lines
// of the keys `dropped` in that part go. Every other line (comments,
// sections, blank lines) is kept as it is.
std::string SetNpmKeys(const std::string& text, const NpmKeys& keys,
                       const std::vector<std::string>& dropped = {});

std::string NpmrcPath(const Seams& seams);

// Asks the npm on PATH for its version to choose the keys; without npm the
// file gets every key, for whichever npm comes later.
// Ends the process on failure with the message of the command.
void ConfigNPM(Seams& seams, const login::Auth& auth);

}  // namespace quorin::artifacts

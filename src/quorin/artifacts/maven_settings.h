#pragma once

// `config maven`: the Storvik server and mirror in ~/.m2/settings.xml.

#include <string>

#include "quorin/login/auth.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::artifacts {

inline constexpr const char* kMavenFailed = "Failed to configure maven";
inline constexpr const char* kMavenRepoId = "velmora-repo";

struct MavenServer {
  std::string username;
  std::string password;  // secret
};

// `text` (empty for a new file) with the server "velmora-repo" holding
// `server` — updated in place when listed, appended otherwise — and, unless
// some mirror's url already names `host` under any top-level domain, a
// mirror "velmora-repo" of "*" to https://<host>. Elements, attributes and
// comments the program does not touch are kept; the result is indented by
// two spaces. An error when `text` is not a settings document: rewriting it
// would lose the user's file.
Result<std::string> UpdateMavenSettings(const std::string& text,
                                        const MavenServer& server,
                                        const std::string& host);

std::string MavenSettingsPath(const Seams& seams);

// Prints the failure message and returns on failure: the command's status
// stays 0.
void ConfigMaven(Seams& seams, const login::Auth& auth);

}  // namespace quorin::artifacts

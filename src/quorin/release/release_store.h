#pragma once

// The release store: an index of released versions (versions.json) and the
// executables, in a development store for "dev"/"boxdev" logins and a
// production store for all others.

#include <cstdint>
#include <string>
#include <vector>

#include "quorin/login/auth.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::release {

struct VersionInfo {
  std::int64_t ReleaseDate = 0;  // seconds since 1970-01-01 UTC
  std::vector<std::string> Changesets;
};

struct LatestRelease {
  std::string version;  // empty: nothing newer than the running build
  VersionInfo info;
};

std::string IndexURL(const Environ& environ, const login::Environment& env);
// The executable of `version` for the build's operating system and processor.
std::string ExecutableURL(const Environ& environ, const login::Environment& env,
                          const std::string& version, std::string os,
                          std::string arch);

// The newest release of `index_json` after `current`; an error for an index
// that is not JSON or holds a key that is no version. `source`, the index's
// address, goes into the error.
Result<LatestRelease> NewestRelease(const std::string& index_json,
                                    const std::string& current,
                                    const std::string& source = "");

// Fetches the index of `auth`'s store. An unreachable store, or one that
// answers with an error status, means nothing newer; an answer that is no
// usable index (a portal's HTML page, a key that is no version) is an error
// naming the index's address and the reason.
Result<LatestRelease> latestVersion(Seams& seams, const login::Auth& auth);

// Before every command: two lines when a newer release exists. An index
// that cannot be used counts as no newer release (logged at -v 1).
void UpgradeNudge(Seams& seams);

}  // namespace quorin::release

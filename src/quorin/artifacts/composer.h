#pragma once

// `composer add`: asks the Storvik Composer service to mirror a repository.

#include <chrono>
#include <string>
#include <vector>

#include "quorin/login/auth.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::artifacts {

inline constexpr const char* kComposerMissingArgs =
    "Missing repository name and URL \nRun: `quorin composer add --help` for "
    "details";
inline constexpr const char* kComposerBuildFailed =
    "Failed to clone the repository, Cause : ";
inline constexpr const char* kComposerSendFailed =
    "Repository Adding request failed, Cause : ";
inline constexpr const char* kComposerRefused =
    "Repository Adding request refused, Cause : ";

// What the service's answer of `status` with `body` says when it refuses:
// the status, the service's own reason, and what to do next.
std::string ComposerRefusal(const std::string& service, long status,
                            const std::string& body);

// Bounds the whole exchange, so an unresponsive service cannot hang the
// command for ever.
inline constexpr std::chrono::seconds kComposerTimeout{60};
inline constexpr std::chrono::seconds kComposerConnectTimeout{15};

struct ComposerRepo {
  std::string name;
  std::string url;
  // Sent only when both are given.
  std::string username;
  std::string password;  // secret
};

// The form post to `service` (the Composer address) with the login's Storvik
// credentials. Fails for an address that would carry them in the clear: only
// https://, or http:// to a loopback host, is accepted.
Result<HttpRequest> ComposerAddRequest(const std::string& service,
                                       const login::Auth& auth,
                                       const ComposerRepo& repo);

// The command after its login check: `args` are the name and the source
// address. The service's answer is not examined.
void ComposerAdd(Seams& seams, const login::Auth& auth,
                 const std::vector<std::string>& args,
                 const std::string& username, const std::string& password);

}  // namespace quorin::artifacts

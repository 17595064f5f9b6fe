#pragma once

// `config docker`: the Storvik registry's entry in ~/.docker/config.json.

#include <string>

#include "quorin/login/auth.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::artifacts {

inline constexpr const char* kDockerDecodeFailed = "Failed to configure docker";
inline constexpr const char* kDockerWriteFailed =
    "Failed to configure Docker, Cause : ";

struct DockerLink {
  std::string auth;  // Base64 of "user:password" (secret)
  std::string email;
};

DockerLink DockerLinkFor(const login::Auth& auth);

// The document `text` with `link` as the entry `host` of "auths", every other
// key and entry kept as it was; keys of "auths" ascending, two-space indent.
// Empty text and JSON null read as an empty document. The error never quotes
// the document, which holds secrets.
Result<std::string> PutDockerAuth(const std::string& text,
                                  const std::string& host,
                                  const DockerLink& link);

std::string DockerConfigPath(const Seams& seams);

// Ends the process on failure with the messages of the command.
void ConfigDocker(Seams& seams, const login::Auth& auth);

}  // namespace quorin::artifacts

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

// The credential helper docker consults for `host` under the document
// `text`: the "credHelpers" entry for the host when there is one (an empty
// name there means the file itself), else "credsStore". Empty when docker
// reads "auths". Same errors as PutDockerAuth.
Result<std::string> DockerHelperFor(const std::string& text,
                                    const std::string& host);

// The document `text` with an empty entry `host` in "auths", as `docker
// login` leaves it when a helper holds the secret: any secret the file
// held for that host goes, every other key and entry stays.
Result<std::string> PutDockerHelperMark(const std::string& text,
                                        const std::string& host);

// What `docker-credential-<name> store` reads on standard input.
std::string DockerHelperInput(const std::string& host, const std::string& user,
                              const std::string& secret);

std::string DockerConfigPath(const Seams& seams);

// Hands the credentials to the credential helper docker would ask for the
// Storvik host, when the file names one, else writes them into "auths".
// Ends the process on failure with the messages of the command.
void ConfigDocker(Seams& seams, const login::Auth& auth);

}  // namespace quorin::artifacts

#pragma once

// The Storvik credentials and addresses shared by the Docker, Maven, npm and
// Composer commands.

#include <string>

#include "quorin/login/auth.h"
#include "quorin/util/seams.h"

namespace quorin::artifacts {

// Team id, ".", user name: the name Storvik knows a team member by.
std::string StorvikUser(const login::Auth& auth);
// "bearer:" and the login's API token (secret).
std::string StorvikPassword(const login::Auth& auth);

struct StorvikHosts {
  std::string docker;
  std::string maven;
  std::string npm;
};

StorvikHosts StorvikHostsFrom(const Environ& environ);

}  // namespace quorin::artifacts

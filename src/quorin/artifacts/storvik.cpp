/*
 * Derives the Storvik user name, password and hosts from the login and the environment's settings.
 */
#include "quorin/artifacts/storvik.h"

#include "quorin/util/settings.h"

namespace quorin::artifacts {

std::string StorvikUser(const login::Auth& auth) {
  return auth.TeamId + "." + auth.UserName;
}

std::string StorvikPassword(const login::Auth& auth) {
  return "bearer:" + auth.Token;
}

StorvikHosts StorvikHostsFrom(const Environ& environ) {
  using settings::Setting;
  // Filled by position, so the order must follow the fields of StorvikHosts.
  return {settings::Get(environ, Setting::STORVIK_DOCKER_HOST),
          settings::Get(environ, Setting::STORVIK_MAVEN_HOST),
          settings::Get(environ, Setting::STORVIK_NPM_HOST)};
}

}  // namespace quorin::artifacts

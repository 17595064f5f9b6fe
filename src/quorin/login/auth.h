#pragma once

// One login, and the login store that holds all logins and the current one.

#include <optional>
#include <string>
#include <vector>

#include "quorin/login/environment.h"
#include "quorin/util/error.h"

namespace quorin::login {

struct URLBase {
  std::string Scheme;
  std::string BaseAddr;
};

struct Settings {
  bool CollectAnalytics = false;
  std::string TimeZone;
  std::string TimeFormat;
  std::string DateFormat;
};

struct Network {
  URLBase ClusterUrls;
  URLBase PublicUrls;
  URLBase TeamUrls;
};

struct Auth {
  std::string ApiServer;
  Environment Env;
  std::string TeamId;
  std::string UserName;
  std::string Email;
  std::string Token;  // secret
  std::string Phid;
  login::Settings Settings;
  login::Network Network;
};

// The team's address: the team URL base alone for the single-machine
// deployments, else the team id as a sub-domain of it.
std::string TeamAddr(const Auth& auth);
std::string TeamEndpoint(const Auth& auth);
// The endpoint, "/", the parts joined by "/", trailing slashes removed.
std::string TeamURL(const Auth& auth, const std::vector<std::string>& parts);

struct Quorinrc {
  std::string Context;  // team address of the current login
  std::vector<Auth> Auths;

  // The login whose team address is Context, if any.
  const Auth* Current() const;
  // Replaces the login with the same team address, appends `auth` and makes
  // it current (the file is not written).
  void Put(const Auth& auth);
  // Removes the current login, if any, and clears Context.
  void RemoveCurrent();
};

// The store's JSON text: two-space indent, keys in a fixed order, empty
// members left out except "settings" and "network", no final newline.
std::string EncodeQuorinrc(const Quorinrc& rc);
Result<Quorinrc> DecodeQuorinrc(const std::string& text, bool in_cluster);

}  // namespace quorin::login

#pragma once

#include <string>

#include "quorin/login/auth.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::account {

struct ServerInfo {
  login::Environment env;
  login::Network network;
  std::string team_id;  // the team a single-machine deployment serves
};

// Which deployment `address` belongs to: the production and QA servers are
// known without a call; any other is asked through its health service.
Result<ServerInfo> checkApiServer(Seams& seams, const std::string& address);

}  // namespace quorin::account

#pragma once

namespace quorin::platform {

// Sends the RPC library's own log lines into the diagnostic log: its errors
// at -v 1, the rest at -v 3, so none reaches the terminal by itself.
void RouteGrpcLogging();

}  // namespace quorin::platform

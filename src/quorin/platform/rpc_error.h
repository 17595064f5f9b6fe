#pragma once

#include <grpcpp/support/status.h>

#include "quorin/util/error.h"

namespace quorin::platform {

// A failed call as an error value: "rpc error: code = <Code> desc = <text>";
// none for a call that succeeded.
Error RpcError(const grpc::Status& status);

}  // namespace quorin::platform

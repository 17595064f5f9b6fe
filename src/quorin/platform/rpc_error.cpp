/*
 * Turns the final status of a gRPC call into the program's own error value. Success gives a null
 * error, so a caller can test the result directly, and a failure gives one line with the code's
 * name and the server's text.
 */
#include "quorin/platform/rpc_error.h"

namespace quorin::platform {
namespace {

const char* CodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must follow gRPC's numbering: NOT_FOUND is 5
  // and finds "NotFound".
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  // A code outside 0 to 16 reads as "Unknown" instead of indexing past the table.
  int i = static_cast<int>(code);
  return i >= 0 && i < static_cast<int>(std::size(kNames)) ? kNames[i]
                                                           : "Unknown";
}

}  // namespace

Error RpcError(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return MakeError(std::string("rpc error: code = ") +
                   CodeName(status.error_code()) +
                   " desc = " + status.error_message());
}

}  // namespace quorin::platform

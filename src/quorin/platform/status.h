#pragma once

// The status record every platform response carries in field 1. Code "0" is
// success.

#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "velmora/dtypes/dtypes.pb.h"

namespace quorin::platform {

using velmora::dtypes::Status;

bool IsOK(const Status& status);
bool IsError(const Status& status);
// The code as a decimal number; BADREQUEST (3) when it is not one.
int StatusCode(const Status& status);
// The code's name, or the number itself outside the code list.
std::string StatusCodeString(const Status& status);
std::string StatusString(const Status& status);
// A traceable error whose single message is the status text.
Error StatusError(const Status& status);
// Appends each message as an Any named by its full type name.
void AddDetails(Status& status,
                const std::vector<const google::protobuf::Message*>& messages);

}  // namespace quorin::platform

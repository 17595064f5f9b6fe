/*
 * Interprets the status record of a platform response and adds details to it. The code arrives as
 * text: StatusCode turns it into a number, and StatusCodeString looks up the name for that number.
 */
#include "quorin/platform/status.h"

#include <google/protobuf/any.pb.h>

#include <cstdlib>
#include <limits>

#include "quorin/diag/log.h"
#include "quorin/diag/traceable_error.h"

namespace quorin::platform {

// Compares the text, so "00" is no success although StatusCode reads it as 0.
bool IsOK(const Status& status) { return status.code() == "0"; }

bool IsError(const Status& status) { return !IsOK(status); }

int StatusCode(const Status& status) {
  constexpr int kBadRequest = velmora::dtypes::BADREQUEST;
  const std::string& code = status.code();
  size_t i = (!code.empty() && (code[0] == '+' || code[0] == '-')) ? 1 : 0;
  if (i == code.size()) return kBadRequest;
  long long value = 0;
  for (; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return kBadRequest;
    value = value * 10 + (code[i] - '0');
    // Checked after each digit, so the long long cannot overflow: "99999999999" is rejected at its
    // tenth digit.
    if (value > std::numeric_limits<int>::max()) return kBadRequest;
  }
  return code[0] == '-' ? -static_cast<int>(value) : static_cast<int>(value);
}

std::string StatusCodeString(const Status& status) {
  int code = StatusCode(status);
  if (velmora::dtypes::StatusCode_IsValid(code)) {
    return velmora::dtypes::StatusCode_Name(
        static_cast<velmora::dtypes::StatusCode>(code));
  }
  return std::to_string(code);
}

std::string StatusString(const Status& status) { return status.status(); }

Error StatusError(const Status& status) {
  return diag::TraceableError::New({status.status()});
}

void AddDetails(Status& status,
                const std::vector<const google::protobuf::Message*>& messages) {
  for (const auto* message : messages) {
    std::string value;
    // A message that cannot be serialized is logged and skipped; the others are still added.
    if (!message->SerializeToString(&value)) {
      diag::log::Error({"Marshaling any failed."});
      continue;
    }
    google::protobuf::Any* any = status.add_details();
    // Set by hand because PackFrom would put "type.googleapis.com/" before the name.
    any->set_type_url(message->GetDescriptor()->full_name());
    any->set_value(value);
  }
}

}  // namespace quorin::platform

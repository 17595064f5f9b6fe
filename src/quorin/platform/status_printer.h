#pragma once

#include "quorin/platform/status.h"
#include "quorin/util/seams.h"

namespace quorin::platform {

// Shows a platform status: its message in green on success, in red
// otherwise, then its help; records the code for the usage event; ends the
// process with exit status 1 unless the code is "0". A missing status counts
// as a failure with an empty message.
void PrintStatus(Seams& seams, const Status* status);

template <typename Response>
void PrintStatus(Seams& seams, const Response& response) {
  PrintStatus(seams, response.has_status() ? &response.status() : nullptr);
}

// Like PrintStatus, but a success shows nothing: output meant for another
// program holds only its records.
void PrintStatusUnlessOK(Seams& seams, const Status* status);

template <typename Response>
void PrintStatusUnlessOK(Seams& seams, const Response& response) {
  PrintStatusUnlessOK(seams,
                      response.has_status() ? &response.status() : nullptr);
}

}  // namespace quorin::platform

#pragma once

// Usage analytics: one Google Analytics (Measurement Protocol v1) event per
// completed command, sent only for logins that agreed to it.

#include <string>

#include "quorin/util/seams.h"

namespace quorin::diag {

// Starts the usage clock.
void Init(Seams& seams);

// Stops the clock, records `command_path` and, when enabled, sends the event.
void Done(Seams& seams, const std::string& command_path);

// The form body of the event, fields in the protocol's documented order.
std::string EventBody(const std::string& tracking_id,
                      const std::string& client_id, const UsageTrace& trace);

}  // namespace quorin::diag

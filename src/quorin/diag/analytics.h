#pragma once

// Usage analytics: one Google Analytics (Measurement Protocol v1) event per
// completed command, sent only for logins that agreed to it.

#include <string>

#include "quorin/util/seams.h"

namespace quorin::diag {

// Starts the usage clock.
void Init(Seams& seams);

// DO_NOT_TRACK (https://consoledonottrack.com): set to anything but "", "0"
// or "false", no usage event is sent, whatever the login agreed to.
bool DoNotTrack(const Environ& environ);

// Stops the clock, records `command_path` and, when enabled and not refused
// through DO_NOT_TRACK, sends the event.
void Done(Seams& seams, const std::string& command_path);

// The form body of the event, fields in the protocol's documented order.
std::string EventBody(const std::string& tracking_id,
                      const std::string& client_id, const UsageTrace& trace);

}  // namespace quorin::diag

/*
 * Times a command and reports it as one form-encoded POST. Init stores the start time in the trace
 * held by the seams and Done reads it back, so Init has to run first. Done fills in the trace in
 * any case; an event leaves only if the trace is enabled, DO_NOT_TRACK does not refuse it and a
 * key is configured.
 */
#include "quorin/diag/analytics.h"

#include <chrono>

#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::diag {
namespace {

using settings::Setting;

constexpr std::chrono::milliseconds kDefaultTimeout{3000};

// std::stol throws on empty, non-numeric or overflowing text, and zero or negative numbers fail
// the test below; all of these end in the default of 3000 ms. Trailing text is ignored, so "250ms"
// counts as 250.
std::chrono::milliseconds AnalyticsTimeout(const Environ& environ) {
  try {
    long ms = std::stol(settings::Get(environ, Setting::ANALYTICS_TIMEOUT_MS));
    if (ms > 0) return std::chrono::milliseconds(ms);
  } catch (const std::exception&) {
  }
  return kDefaultTimeout;
}

void Send(Seams& seams) {
  const std::string key = settings::Get(*seams.environ, Setting::GA_KEY);
  if (key.empty()) return;
  HttpRequest request;
  request.method = "POST";
  request.url = settings::Get(*seams.environ, Setting::GA_ENDPOINT);
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = EventBody(
      key, settings::Get(*seams.environ, Setting::GA_CLIENT_ID), seams.trace);
  // A dead network must not hold the command's end for long.
  request.timeout = AnalyticsTimeout(*seams.environ);
  request.connect_timeout = request.timeout;
  seams.http->Send(request);  // failures are not the user's concern
}

}  // namespace

void Init(Seams& seams) { seams.trace.start_time = seams.clock->Now(); }

void Done(Seams& seams, const std::string& command_path) {
  auto now = seams.clock->Now();
  seams.trace.elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               now - seams.trace.start_time)
                               .count();
  seams.trace.end_time = now;
  seams.trace.command = command_path;
  if (seams.trace.enable && !DoNotTrack(*seams.environ)) Send(seams);
}

bool DoNotTrack(const Environ& environ) {
  // Trimming and lowering come first, so " 0 " and "False" do not refuse tracking either.
  const std::string value =
      util::ToLower(util::TrimSpace(environ.GetOr("DO_NOT_TRACK")));
  return !value.empty() && value != "0" && value != "false";
}

std::string EventBody(const std::string& tracking_id,
                      const std::string& client_id, const UsageTrace& trace) {
  using util::FormEscape;
  // The elapsed time is the one value added unescaped, as a number's digits need no escaping. It
  // is in nanoseconds.
  return "v=1&tid=" + FormEscape(tracking_id) +
         "&cid=" + FormEscape(client_id) +
         "&t=event&ec=" + FormEscape(trace.namespace_) +
         "&ea=" + FormEscape(trace.command) +
         "&el=" + FormEscape(trace.status_code) +
         "&ev=" + std::to_string(trace.elapsed_ns);
}

}  // namespace quorin::diag

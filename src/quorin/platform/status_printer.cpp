/*
 * Shows a platform status to the user and ends the process unless it is a success.
 * PrintStatusUnlessOK deals with the silent success itself and passes the rest on to PrintStatus.
 */
#include "quorin/platform/status_printer.h"

#include <google/protobuf/any.pb.h>

#include "quorin/diag/log.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"

namespace quorin::platform {

void PrintStatus(Seams& seams, const Status* status) {
  // The default instance stands in for a null status, so the reads below need no null check.
  const Status& shown = status ? *status : Status::default_instance();
  seams.trace.status_code = shown.code();
  const bool ok = status && IsOK(shown);
  if (ok) {
    term::Successln(seams, {shown.message()});
  } else {
    term::Errorln(seams, {shown.message()});
  }
  if (shown.has_help()) {
    if (!shown.help().description().empty()) {
      term::Infoln(seams, {shown.help().description()});
    }
    if (!shown.help().url().empty()) {
      term::Infoln(seams, {"See here for details:", shown.help().url()});
    }
  }
  for (const auto& detail : shown.details()) {
    diag::log::Infoln({detail.type_url(), "status:", shown.code(),
                       detail.ShortDebugString()});
  }
  // Comes last, so that message, help and details are written before the process ends.
  if (!ok) seams.exiter->Exit(kExitFailure);
}

void PrintStatusUnlessOK(Seams& seams, const Status* status) {
  if (status && IsOK(*status)) {
    seams.trace.status_code = status->code();
    return;
  }
  PrintStatus(seams, status);
}

}  // namespace quorin::platform

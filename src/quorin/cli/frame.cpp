/*
 * Brackets a command's run: PreRun starts the usage record and prints the login context, PostRun
 * settles consent and closes the record.
 */
#include "quorin/cli/frame.h"

#include "quorin/diag/analytics.h"
#include "quorin/login/store.h"
#include "quorin/term/printer.h"

namespace quorin::cli {

void PreRun(Seams& seams, const Hooks& hooks, bool announce) {
  diag::Init(seams);
  if (!announce) return;
  if (hooks.upgrade_nudge) hooks.upgrade_nudge(seams);
  auto [auth, logged_in] = login::GetAuthOrAnon(seams);
  if (auth.Env.String() != "prod") {
    term::Warningln(seams, {"Using env:", auth.Env.String()});
  }
  if (logged_in) {
    term::Infoln(seams, {"Logged into team:", login::TeamAddr(auth)});
  }
}

void PostRun(Seams& seams, const std::string& command_path) {
  // Read after the command has run, so a login or logout it made is what counts. Without a current
  // login the trace fields stay untouched.
  Result<login::Quorinrc> rc = login::LoadQuorinrc(seams);
  if (rc.ok()) {
    if (const login::Auth* auth = rc->Current()) {
      seams.trace.namespace_ = auth->TeamId;
      seams.trace.enable = auth->Settings.CollectAnalytics;
    }
  }
  diag::Done(seams, command_path);
}

}  // namespace quorin::cli

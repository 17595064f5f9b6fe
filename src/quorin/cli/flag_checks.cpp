/*
 * Checks that flags were given and ends the run with kExitFlagCheck if not. Both functions ask
 * Changed, so a flag explicitly set to an empty value passes.
 */
#include "quorin/cli/flag_checks.h"

#include <stdexcept>

#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"

namespace quorin::cli {

void EnsureRequiredFlags(Invocation& inv,
                         const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!inv.HasFlag(name)) continue;
    if (!inv.Changed(name)) {
      term::Printf(inv.seams,
                   "flag [" + name + "] is required but not provided.\n");
      inv.seams.exiter->Exit(kExitFlagCheck);
    }
  }
}

void EnsureAlterableFlags(Invocation& inv,
                          const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) {
    // An unknown name is a programming error here, unlike in EnsureRequiredFlags. Names are taken
    // in order, so a given flag returns before later names are looked up.
    if (!inv.HasFlag(name)) {
      throw std::logic_error("no flag " + name + " on " + inv.command.Path());
    }
    if (inv.Changed(name)) return;
    if (!listed.empty()) listed += "/";
    listed += "--" + name;
  }
  term::Printf(inv.seams,
               "One of flag [ " + listed + " ] must needs to be set.\n");
  inv.seams.exiter->Exit(kExitFlagCheck);
}

}  // namespace quorin::cli

#pragma once

// The artifact-repository commands: `config docker|maven|npm` and
// `composer add`.

#include <memory>

#include "quorin/cli/command.h"

namespace quorin::cli {

// The run action of `config`: the argument names the tool; none or an
// unknown one prints the help and ends with status 1.
void RunConfig(Invocation& inv);

// `add` of the `composer` group.
std::unique_ptr<CommandSpec> ComposerAddCommand();

}  // namespace quorin::cli

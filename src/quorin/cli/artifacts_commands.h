#pragma once

// The artifact-repository commands: `config docker|maven|npm` and
// `composer add`.

#include <istream>
#include <memory>
#include <string>

#include "quorin/cli/command.h"

namespace quorin::cli {

// The run action of `config`: the argument names the tool; none or an
// unknown one prints the help and ends with status 1.
void RunConfig(Invocation& inv);

inline constexpr const char* kPasswordTwice =
    "--password and --password-stdin cannot be used together";

// All of standard input without the one line ending at its end.
std::string ReadPasswordStdin(std::istream& in);

// `add` of the `composer` group; --password-stdin takes the password from
// standard input instead of the command line.
std::unique_ptr<CommandSpec> ComposerAddCommand();

}  // namespace quorin::cli

#pragma once

// Running git (and the few other programs the review steps need) in the
// current directory. Every git run pins the configuration that changes the
// text git prints, so the parsers always see the format they expect.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::review {

// The `-c` options placed before every git subcommand.
const std::vector<std::string>& PinnedGitConfig();

// Runs `command` split at runs of whitespace, followed by `values` as
// arguments of their own (paths and revision names that may hold blanks).
// `values` are revisions, then optionally "--" and paths: a revision that
// begins with "-" is refused without running anything, as no revision name
// can begin so and git would take it for an option. No shell is involved.
// Returns standard output with exactly one trailing newline removed; a
// start failure or non-zero exit status is the error.
Result<std::string> execLocal(Seams& seams, const std::string& command,
                              const std::vector<std::string>& values = {});

// As execLocal, but a failure's error goes on with what the program wrote
// on standard error ("exit status 1: error: patch failed: ..."), so the
// user reads git's own reason.
Result<std::string> execLocalWithReason(
    Seams& seams, const std::string& command,
    const std::vector<std::string>& values = {});

// As runGit, with git's reason in a failure's error.
Result<std::string> runGitWithReason(Seams& seams,
                                     const std::vector<std::string>& args);

// Runs `command` and `values` as execLocal does, handing standard output to
// `sink` in pieces while the program writes it; nothing of it is kept here.
// A start failure or non-zero exit status is the error. When `stop` turns
// true the program is killed, which ends the run with an error.
Error streamLocal(Seams& seams, const std::string& command,
                  const std::vector<std::string>& values,
                  const std::function<void(std::string_view)>& sink,
                  const std::atomic<bool>* stop = nullptr);

// Runs git with `args` as they are; the output keeps its trailing newline.
Result<std::string> runGit(Seams& seams, const std::vector<std::string>& args);

// The current branch; a fatal end "failed to get git branch" on failure.
std::string gitBranch(Seams& seams);

// `text` without one trailing newline, if it has one.
std::string DropOneNewline(std::string text);

}  // namespace quorin::review

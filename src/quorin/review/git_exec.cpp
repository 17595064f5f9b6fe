/*
 * Runs git and other programs directly, without a shell, and turns a failed start or a non-zero
 * exit into an error. The public functions build an argument list, either by splitting a command
 * and appending values or by putting "git" in front of given arguments, and all of them end in
 * Run, which adds the pinned options and takes the directory from seams.cwd. They differ in
 * whether one newline is dropped, whether standard error joins the error text, and whether output
 * is streamed.
 */
#include "quorin/review/git_exec.h"

#include <sstream>

#include "quorin/term/printer.h"
#include "quorin/util/output_streaming.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

// Git accepts these options only before the subcommand, so they go right after the first word:
// "git log" becomes "git -c core.quotePath=true ... log". Other programs are left as they are.
std::vector<std::string> WithPinnedConfig(std::vector<std::string> argv) {
  if (!argv.empty() && argv[0] == "git") {
    const auto& pinned = PinnedGitConfig();
    argv.insert(argv.begin() + 1, pinned.begin(), pinned.end());
  }
  return argv;
}

// With a `sink`, standard output goes there as it arrives when the runner
// can stream it, and the result holds what could not be streamed.
Result<std::string> Run(Seams& seams, std::vector<std::string> argv,
                        const std::function<void(std::string_view)>& sink = {},
                        const std::atomic<bool>* stop = nullptr,
                        bool with_reason = false) {
  ProcessRequest request{WithPinnedConfig(std::move(argv)), seams.cwd, ""};
  request.stop = stop;
  // Null without a sink or when the runner cannot stream; the output is then collected in the
  // result.
  OutputStreamingRunner* streaming =
      sink ? AsStreaming(seams.processes) : nullptr;
  ProcessResult result = streaming ? streaming->RunStreamed(request, sink)
                                   : seams.processes->Run(request);
  // Tested before the status, which means nothing for a program that did not start.
  if (result.error) return result.error;
  if (result.status != 0) {
    // With a reason this reads "exit status 1: fatal: ...", otherwise just "exit status 1".
    std::string text = "exit status " + std::to_string(result.status);
    std::string reason = util::TrimSpace(result.err);
    if (with_reason && !reason.empty()) text += ": " + reason;
    return MakeError(text);
  }
  return std::move(result.out);
}

// The words of `command` and then `values`; an error for a revision that
// begins with "-".
Result<std::vector<std::string>> CommandLine(
    const std::string& command, const std::vector<std::string>& values) {
  // Looks only at the values before "--", so a path such as "-dir/a" may follow it. The words of
  // `command` are not checked, which makes it the place for options.
  for (const std::string& value : values) {
    if (value == "--") break;
    if (!value.empty() && value[0] == '-') {
      return MakeError("not a revision: " + value);
    }
  }
  std::vector<std::string> argv;
  // Extraction skips runs of whitespace: "git  ls-tree\t" gives "git" and "ls-tree". Quotes have
  // no meaning here, so an argument holding blanks must be passed in `values`.
  std::istringstream words(command);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.insert(argv.end(), values.begin(), values.end());
  return argv;
}

}  // namespace

const std::vector<std::string>& PinnedGitConfig() {
  // Each "-c" must stay directly in front of its setting. The list is built once and lives until
  // the program ends, so callers may keep the reference.
  static const std::vector<std::string> pinned = {
      "-c", "core.quotePath=true",       "-c", "diff.noprefix=false",
      "-c", "diff.mnemonicPrefix=false", "-c", "diff.suppressBlankEmpty=false",
      "-c", "diff.relative=false",       "-c", "color.ui=never",
      "-c", "log.showSignature=false",   "-c", "log.date=default",
      "-c", "log.decorate=false",
  };
  return pinned;
}

std::string DropOneNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Result<std::string> execLocal(Seams& seams, const std::string& command,
                              const std::vector<std::string>& values) {
  Result<std::vector<std::string>> argv = CommandLine(command, values);
  if (!argv.ok()) return argv.error();
  Result<std::string> out = Run(seams, std::move(argv).value());
  if (!out.ok()) return out;
  return DropOneNewline(std::move(out).value());
}

Result<std::string> execLocalWithReason(
    Seams& seams, const std::string& command,
    const std::vector<std::string>& values) {
  Result<std::vector<std::string>> argv = CommandLine(command, values);
  if (!argv.ok()) return argv.error();
  // The empty sink makes Run collect the output, and the last argument asks for standard error in
  // the error text.
  Result<std::string> out =
      Run(seams, std::move(argv).value(), {}, nullptr, true);
  if (!out.ok()) return out;
  return DropOneNewline(std::move(out).value());
}

// Unlike with execLocal, an argument that begins with "-" is passed on, so the caller has to put
// "--" before names it did not choose itself.
Result<std::string> runGitWithReason(Seams& seams,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(seams, std::move(argv), {}, nullptr, true);
}

Error streamLocal(Seams& seams, const std::string& command,
                  const std::vector<std::string>& values,
                  const std::function<void(std::string_view)>& sink,
                  const std::atomic<bool>* stop) {
  Result<std::vector<std::string>> argv = CommandLine(command, values);
  if (!argv.ok()) return argv.error();
  // Pieces may have reached `sink` before a failure is known, so on an error the caller must
  // discard what it was given.
  Result<std::string> rest = Run(seams, std::move(argv).value(), sink, stop);
  if (!rest.ok()) return rest.error();
  // A runner that collects the output instead (a test's stand-in) hands it
  // over at the end.
  if (!rest.value().empty()) sink(rest.value());
  return nullptr;
}

Result<std::string> runGit(Seams& seams, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(seams, std::move(argv));
}

// On a detached HEAD git succeeds and prints "HEAD", which is then returned as the name.
std::string gitBranch(Seams& seams) {
  Result<std::string> out =
      runGit(seams, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out.ok()) term::Fatalln(seams, {"failed to get git branch"});
  return DropOneNewline(std::move(out).value());
}

}  // namespace quorin::review

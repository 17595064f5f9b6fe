/*
 * Turns an argument list into an exit status. Run answers parse errors and help first, then
 * applies the logging flags, checks the output format and handles the root's version flag, and
 * only then starts a command. Ordinary commands run between PreRun and PostRun, while bare ones
 * run alone and those without a run function print their help.
 */
#include "quorin/cli/main.h"

#include "quorin/cli/commands.h"
#include "quorin/cli/help.h"
#include "quorin/cli/logging_flags.h"
#include "quorin/cli/output_flag.h"
#include "quorin/cli/parser.h"
#include "quorin/term/error_stream.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"
#include "quorin/util/exit_status.h"

namespace quorin::cli {
namespace {

// The parser asks for the one-line hint after an unexpected word; errors about flags print the
// whole usage block.
int ReportParseError(Seams& seams, const CommandSpec& command,
                     const std::string& message, bool suggest_help) {
  term::Println(seams, {"Error:", message});
  if (suggest_help) {
    term::Printf(seams, "Run '" + command.Path() + " --help' for usage.\n");
  } else {
    term::Printf(seams, UsageText(command));
  }
  return kExitFailure;
}

}  // namespace

int Run(const CommandSpec& root, const std::vector<std::string>& args,
        Seams& seams, const Hooks& hooks) {
  ParseResult parsed = Parse(root, args);
  const CommandSpec& command = *parsed.command;
  switch (parsed.kind) {
    case ParseResult::Kind::kError:
      return ReportParseError(seams, command, parsed.error,
                              parsed.suggest_help);
    case ParseResult::Kind::kHelp:
      if (!parsed.unknown_topic.empty()) {
        term::Printf(seams, "Unknown help topic [`" + parsed.unknown_topic +
                                "`]\n" + UsageText(command));
      } else {
        term::Printf(seams, HelpText(command));
      }
      return kExitOk;
    case ParseResult::Kind::kRun:
      break;
  }
  Invocation inv(seams, command, std::move(parsed.args),
                 std::move(parsed.flags));
  if (Error err = ApplyLoggingFlags(inv)) {
    return ReportParseError(seams, command, err->Text(), false);
  }
  // OutputFormatOf falls back to the table on a bad value, so without this check "-o jsn" would
  // run and print a table.
  if (inv.HasFlag("output")) {
    Result<OutputFormat> format = ParseOutputFormat(inv.String("output"));
    if (!format.ok()) {
      return ReportParseError(seams, command, format.error()->Text(), false);
    }
  }
  if (command.parent == nullptr && inv.HasFlag("version") &&
      inv.Bool("version")) {
    term::Printf(seams, "quorin version " + CurrentBuild().version + "\n");
    return kExitOk;
  }
  if (!command.run) {
    term::Printf(seams, HelpText(command));
    return kExitOk;
  }
  if (command.bare) {
    command.run(inv);
    return kExitOk;
  }
  // Records for scripts are the only thing on standard output.
  const bool records = OutputFormatOf(inv) != OutputFormat::kTable;
  // This object lives until Run returns, so it covers PreRun, the command and PostRun.
  term::DiagnosticsOnErrorStream diagnostics(records);
  PreRun(seams, hooks, !records);
  command.run(inv);
  // A command that ends through the exiter does not get here.
  PostRun(seams, command.Path());
  return kExitOk;
}

int Main(const std::vector<std::string>& args, Seams& seams,
         const Hooks& hooks) {
  // The parsed command and flag specs point into this tree, so it must outlive Run.
  std::unique_ptr<CommandSpec> root = RootCommand(*seams.environ);
  return Run(*root, args, seams, hooks);
}

}  // namespace quorin::cli

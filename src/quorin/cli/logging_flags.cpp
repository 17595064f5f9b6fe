/*
 * Describes the logger's options as flag specs of the command line and hands the values a user
 * typed to gflags. ApplyLoggingFlags walks the same table that LoggingFlags builds, so a new entry
 * there needs no second list to be forwarded.
 */
#include "quorin/cli/logging_flags.h"

#include <gflags/gflags.h>

namespace quorin::cli {

std::vector<FlagSpec> LoggingFlags() {
  return {
      {"logtostderr", 0, FlagType::kBool, "true",
       "log to standard error instead of files"},
      {"alsologtostderr", 0, FlagType::kBool, "false",
       "log to standard error as well as files"},
      {"v", 'v', FlagType::kInt, "0", "log level for V logs", false, "Level"},
      {"stderrthreshold", 0, FlagType::kInt, "2",
       "logs at or above this threshold go to stderr", false, "severity"},
      {"vmodule", 0, FlagType::kString, "",
       "comma-separated list of pattern=N settings for file-filtered logging",
       false, "moduleSpec"},
      {"log_backtrace_at", 0, FlagType::kString, ":0",
       "when logging hits line file:N, emit a stack trace", false,
       "traceLocation"},
      {"log_dir", 0, FlagType::kString, "",
       "If non-empty, write log files in this directory"},
      // Registered by a certificate library in the same flag set; nothing in
      // the program reads it.
      {"allow_verification_with_non_compliant_keys", 0, FlagType::kBool,
       "false",
       "Allow a SignatureVerifier to use keys which are technically "
       "non-compliant with RFC6962."},
  };
}

Error ApplyLoggingFlags(const Invocation& inv) {
  for (const FlagSpec& flag : LoggingFlags()) {
    // Flags left alone are skipped, so the table's defaults do not overwrite the values gflags
    // already holds.
    if (!inv.Changed(flag.name)) continue;
    gflags::CommandLineFlagInfo info;
    // A name gflags does not know is passed over without an error.
    if (!gflags::GetCommandLineFlagInfo(flag.name.c_str(), &info)) continue;
    std::string value = inv.String(flag.name);
    if (flag.name == "log_backtrace_at" && value == ":0") value.clear();
    // gflags returns an empty string for a value it rejects. Flags earlier in the table stay set
    // when a later one fails.
    if (gflags::SetCommandLineOption(flag.name.c_str(), value.c_str())
            .empty()) {
      return MakeError("invalid argument \"" + value + "\" for \"--" +
                       flag.name + "\" flag");
    }
  }
  return nullptr;
}

}  // namespace quorin::cli

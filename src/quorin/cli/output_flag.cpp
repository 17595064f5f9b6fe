/*
 * Declares the output flag and turns its text into a format. The default and the completions must
 * be words that ParseOutputFormat accepts.
 */
#include "quorin/cli/output_flag.h"

namespace quorin::cli {

FlagSpec OutputFlag() {
  FlagSpec flag{"output", 'o', FlagType::kString, "table",
                "Output format: table, json or yaml"};
  flag.completions = {"table", "json", "yaml"};
  return flag;
}

Result<OutputFormat> ParseOutputFormat(const std::string& text) {
  // The match is exact, so "JSON" and an empty value are both errors.
  if (text == "table") return OutputFormat::kTable;
  if (text == "json") return OutputFormat::kJson;
  if (text == "yaml") return OutputFormat::kYaml;
  return MakeError("unknown output format \"" + text +
                   "\" for \"-o, --output\" flag: use table, json or yaml");
}

OutputFormat OutputFormatOf(const Invocation& inv) {
  if (!inv.HasFlag("output")) return OutputFormat::kTable;
  Result<OutputFormat> format = ParseOutputFormat(inv.String("output"));
  return format.ok() ? format.value() : OutputFormat::kTable;
}

}  // namespace quorin::cli

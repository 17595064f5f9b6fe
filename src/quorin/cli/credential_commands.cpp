/*
 * Builds the four leaf commands of the credential group and checks their input before handing it
 * to the credential module. AddCredentialCommands attaches each leaf with its flags; when one
 * runs, its action reads arguments and flags from the Invocation, ends the run through the exiter
 * when they are unusable, and otherwise makes one call into credential::. The flag names looked up
 * by the actions must match those declared in AddCredentialCommands.
 */
#include "quorin/cli/credential_commands.h"

#include <algorithm>

#include "quorin/cli/flag_checks.h"
#include "quorin/cli/help.h"
#include "quorin/cli/output_flag.h"
#include "quorin/credential/commands.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"
#include "quorin/util/strings.h"

namespace quorin::cli {
namespace {

// Swaps the last two MakeCommand arguments, so that the action comes last and a lambda can close
// the call, as it does for list.
std::unique_ptr<CommandSpec> Leaf(std::string use, std::string short_text,
                                  std::string example, RunFn run) {
  return MakeCommand(std::move(use), std::move(short_text), std::move(run),
                     std::move(example));
}

// Kept in lower case because RunCreate compares the lowered flag value with it; the same list
// feeds the error text and shell completion.
const std::vector<std::string> kProviders = {"aws", "gce", "azure"};

void RunCreate(Invocation& inv) {
  // A missing name and an empty one both print the help and end with status 1, before the provider
  // is looked at. The code further down reads args.front(), so it relies on Exit not coming back.
  if (inv.args.empty() || inv.args.front().empty()) {
    term::Printf(inv.seams, HelpText(inv.command));
    inv.seams.exiter->Exit(kExitFailure);
  }
  EnsureRequiredFlags(inv, {"provider"});
  // "AWS" as the console writes it names the same provider; a name no flow
  // knows would otherwise do nothing at all.
  const std::string provider = util::ToLower(inv.String("provider"));
  if (std::find(kProviders.begin(), kProviders.end(), provider) ==
      kProviders.end()) {
    // Quotes the name as it was typed, not its lowered form.
    term::Errorln(inv.seams,
                  {"Unknown cloud provider \"" + inv.String("provider") +
                   "\": use one of " + util::Join(kProviders, ", ") + "."});
    inv.seams.exiter->Exit(kExitFailure);
  }
  credential::Create(inv.seams, inv.args.front(), provider);
}

// The provider goes on as typed, without the kProviders check that create makes, so a name such as
// vultr reaches credential::Update.
void RunUpdate(Invocation& inv) {
  EnsureRequiredFlags(inv, {"name", "provider"});
  EnsureAlterableFlags(inv, {"credential", "file-path"});
  credential::Update(inv.seams, inv.String("name"), inv.String("provider"),
                     inv.String("credential"), inv.String("file-path"));
}

void RunDelete(Invocation& inv) {
  EnsureRequiredFlags(inv, {"name"});
  credential::Delete(inv.seams, inv.String("name"));
}

}  // namespace

void AddCredentialCommands(CommandSpec& group) {
  auto create =
      Leaf("create",
           "Create credential for cloud providers (example, AWS, Google "
           "Cloud Platform)",
           "quorin credential create -p aws mycred\n"
           "quorin credential create -p azure mycred\n"
           "quorin credential create -p gce mycred",
           RunCreate);
  create->flags = {{"provider", 'p', FlagType::kString, "",
                    "Cloud provider name (e.g., aws, gce, azure)"}};
  create->flags.back().completions = kProviders;
  group.Add(std::move(create));

  auto update =
      Leaf("update", "Update an existing cloud credential", "", RunUpdate);
  update->long_text =
      "Update an existing cloud credential. --file-path reads the "
      "credential's data from a file, which keeps the secret off the command "
      "line (and out of the process list and shell history); --credential "
      "takes it as text.";
  update->flags = {
      {"name", 'n', FlagType::kString, "", "Credential name"},
      {"provider", 'p', FlagType::kString, "", "Cloud provider name"},
      {"credential", 'c', FlagType::kString, "", "Credential data"},
      {"file-path", 'f', FlagType::kString, "", "Credential file path"},
  };
  // Index 1 is provider in the list above; a flag inserted before it would shift the completions
  // to the wrong flag.
  update->flags[1].completions = kProviders;
  group.Add(std::move(update));

  auto remove = Leaf("delete", "Delete a cloud credential",
                     "quorin credential delete --name=\"xyz\"", RunDelete);
  remove->flags = {{"name", 'n', FlagType::kString, "", "credential name"}};
  group.Add(std::move(remove));

  auto list = Leaf("list", "List cloud credentials", "quorin credential list",
                   [](Invocation& inv) {
                     credential::List(inv.seams, OutputFormatOf(inv));
                   });
  list->flags = {OutputFlag()};
  group.Add(std::move(list));
}

}  // namespace quorin::cli

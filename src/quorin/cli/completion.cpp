/*
 * Turns the command tree into completion scripts for bash, zsh and fish. The tree is first
 * flattened into one entry per visible command, keyed by its path below the root, and each script
 * then carries those entries as lookup functions. At completion time a script walks the words
 * before the cursor to find the command reached and a flag still waiting for its value, and looks
 * up candidates for that state. Bash and zsh share the tables and the walk; fish has its own of
 * both, since its syntax differs.
 */
#include "quorin/cli/completion.h"

#include <algorithm>

#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"

namespace quorin::cli {
namespace {

const CommandSpec& RootOf(const CommandSpec& command) {
  const CommandSpec* at = &command;
  while (at->parent) at = at->parent;
  return *at;
}

// The root gives an empty path, and "quorin cluster ssh" gives "cluster ssh". The scripts build
// the same text while walking, starting from an empty path, so the two forms must stay equal.
std::string PathBelowRoot(const CommandSpec& command) {
  if (!command.parent) return "";
  std::string above = PathBelowRoot(*command.parent);
  return above.empty() ? command.Name() : above + " " + command.Name();
}

void AddFlag(CompletionEntry& entry, const FlagSpec& flag) {
  if (flag.hidden) return;
  std::vector<std::string> spellings = {"--" + flag.name};
  if (flag.shorthand) spellings.push_back(std::string("-") + flag.shorthand);
  // Both spellings are entered separately, because the scripts look a flag up exactly as it was
  // typed.
  for (const std::string& word : spellings) {
    entry.flags.push_back(word);
    // The walks use this list to tell a flag's value from a command name: the word after such a
    // flag is skipped.
    if (flag.type != FlagType::kBool) entry.value_flags.push_back(word);
    if (!flag.completions.empty()) entry.flag_values[word] = flag.completions;
  }
}

// Adds the command's own entry before those of its children, so the root comes first. A hidden
// child is left out together with everything below it.
void Collect(const CommandSpec& command, std::vector<CompletionEntry>& out) {
  CompletionEntry entry;
  entry.path = PathBelowRoot(command);
  for (const auto& child : command.children) {
    if (!child->hidden) {
      entry.commands.emplace_back(child->Name(), child->short_text);
    }
  }
  std::sort(entry.commands.begin(), entry.commands.end());
  for (const FlagSpec* flag : command.LocalFlags()) AddFlag(entry, *flag);
  for (const FlagSpec* flag : command.InheritedFlags()) AddFlag(entry, *flag);
  // No command declares the help flag in its specs here, so it is added by hand to every entry. As
  // a bool it takes no value.
  AddFlag(entry, {"help", 'h', FlagType::kBool, "false", ""});
  entry.args = command.arg_completions;
  // The entry is moved away here, so the recursion below works from the command alone.
  out.push_back(std::move(entry));
  for (const auto& child : command.children) {
    if (!child->hidden) Collect(*child, out);
  }
}

// Bash and zsh split this text at blanks again, so a word that itself holds a blank would come out
// as two candidates.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> Names(const CompletionEntry& entry) {
  std::vector<std::string> names;
  for (const auto& [name, text] : entry.commands) names.push_back(name);
  return names;
}

// For bash and zsh, whose single quotes take everything literally.
std::string ShQuote(const std::string& text) {
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// For fish, whose single quotes take \' and \\ as escapes.
std::string FishQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // The backslash needs escaping as well, since fish would otherwise read it together with the
    // character after it.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// One `case` over `key` printing the words for each entry that has any.
template <typename Words>
std::string ShCase(const std::string& function, const std::string& key,
                   const std::vector<CompletionEntry>& entries, Words words) {
  // The callback returns rows of a label and its words. The label is quoted, so it is matched
  // literally, and the root's empty path becomes the pattern ''. A key without a row prints
  // nothing, which the scripts read as no candidates.
  std::string out = function + "() {\n  case \"" + key + "\" in\n";
  for (const CompletionEntry& entry : entries) {
    for (const auto& [label, list] : words(entry)) {
      if (list.empty()) continue;
      out +=
          "    " + ShQuote(label) + ") echo " + ShQuote(Joined(list)) + " ;;\n";
    }
  }
  return out + "  esac\n}\n";
}

using Labelled = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The tables both bash and zsh read; their syntax is common to the two.
std::string ShTables(const std::vector<CompletionEntry>& entries) {
  std::string out;
  out += ShCase("__quorin_commands", "$1", entries,
                [](const CompletionEntry& e) -> Labelled {
                  return {{e.path, Names(e)}};
                });
  out += ShCase("__quorin_flags", "$1", entries,
                [](const CompletionEntry& e) -> Labelled {
                  return {{e.path, e.flags}};
                });
  out += ShCase("__quorin_args", "$1", entries,
                [](const CompletionEntry& e) -> Labelled {
                  return {{e.path, e.args}};
                });
  // Values depend on both command and flag, so the label joins them with a bar: path "cluster ssh"
  // and flag "-c" give "cluster ssh|-c".
  out +=
      ShCase("__quorin_values", "$1|$2", entries, [](const CompletionEntry& e) {
        Labelled labelled;
        for (const auto& [flag, values] : e.flag_values) {
          labelled.push_back({e.path + "|" + flag, values});
        }
        return labelled;
      });
  // Answers through its return status rather than by printing, so the walk can use it directly in
  // an if. It also covers flags without known values, because their value must be skipped all the
  // same.
  out += "__quorin_takes_value() {\n  case \"$1|$2\" in\n";
  for (const CompletionEntry& e : entries) {
    for (const std::string& flag : e.value_flags) {
      out += "    " + ShQuote(e.path + "|" + flag) + ") return 0 ;;\n";
    }
  }
  out += "  esac\n  return 1\n}\n";
  return out;
}

// Walks the words before the cursor, shared by bash and zsh: sets
// __quorin_path (the command reached) and __quorin_flag (the flag whose
// value the cursor is on, if any). "=" arrives as a word of its own in bash.
constexpr const char* kShWalk = R"SH(__quorin_walk() {
  local word
  __quorin_path=""
  __quorin_flag=""
  for word in "$@"; do
    if [[ $word == "=" && -n $__quorin_last ]]; then
      __quorin_flag=$__quorin_last
      continue
    fi
    __quorin_last=""
    if [[ -n $__quorin_flag ]]; then
      __quorin_flag=""
      continue
    fi
    case "$word" in
      --*=*) ;;
      -*)
        __quorin_last=$word
        if __quorin_takes_value "$__quorin_path" "$word"; then
          __quorin_flag=$word
        fi
        ;;
      *)
        if [[ " $(__quorin_commands "$__quorin_path") " == *" $word "* ]]; then
          __quorin_path=${__quorin_path:+$__quorin_path }$word
        fi
        ;;
    esac
  done
}
)SH";

// The walk gets the words between "quorin" and the cursor and sets variables that are local to
// _quorin, which works because shell functions see their caller's locals. Since bash splits
// "--name=value" into three words, the cursor may stand on the "=" itself; the script then takes
// the flag before it and completes from an empty prefix.
std::string BashScript(const std::vector<CompletionEntry>& entries) {
  return "# bash completion for quorin. Load it with\n"
         "#   source <(quorin completion bash)\n"
         "# or install it as "
         "/usr/share/bash-completion/completions/quorin.\n\n" +
         ShTables(entries) + kShWalk +
         R"SH(
_quorin() {
  local cur=${COMP_WORDS[COMP_CWORD]} __quorin_path __quorin_flag
  local __quorin_last=""
  __quorin_walk "${COMP_WORDS[@]:1:COMP_CWORD-1}"
  if [[ $cur == "=" && -n $__quorin_last ]]; then
    __quorin_flag=$__quorin_last
    cur=""
  fi
  COMPREPLY=()
  if [[ -n $__quorin_flag ]]; then
    # Nothing known offline: bash falls back to file names.
    COMPREPLY=($(compgen -W "$(__quorin_values "$__quorin_path" "$__quorin_flag")" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(__quorin_flags "$__quorin_path")" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(__quorin_commands "$__quorin_path") $(__quorin_args "$__quorin_path")" -- "$cur"))
  fi
}

complete -o default -F _quorin quorin
)SH";
}

// Zsh counts words from 1, so the words before the cursor start at 2. It does not split command
// output into words by itself, hence the ${=...} forms. "--name=value" stays one word here, so the
// part up to "=" is passed to compadd as a prefix. The ending serves both ways of loading:
// autoloaded as _quorin the file completes at once, and sourced it registers the function.
std::string ZshScript(const std::vector<CompletionEntry>& entries) {
  return "#compdef quorin\n"
         "# zsh completion for quorin. Load it with\n"
         "#   source <(quorin completion zsh)\n"
         "# or put it in a folder of $fpath as _quorin.\n\n" +
         ShTables(entries) + kShWalk +
         R"SH(
_quorin() {
  local cur=${words[CURRENT]} __quorin_path __quorin_flag
  local __quorin_last=""
  local -a candidates
  __quorin_walk "${(@)words[2,CURRENT-1]}"
  if [[ -n $__quorin_flag ]]; then
    candidates=(${=$(__quorin_values "$__quorin_path" "$__quorin_flag")})
    if (( ${#candidates} == 0 )); then
      _files
      return
    fi
    compadd -- $candidates
  elif [[ $cur == --*=* ]]; then
    candidates=(${=$(__quorin_values "$__quorin_path" "${cur%%=*}")})
    compadd -P "${cur%%=*}=" -- $candidates
  elif [[ $cur == -* ]]; then
    candidates=(${=$(__quorin_flags "$__quorin_path")})
    compadd -- $candidates
  else
    candidates=(${=$(__quorin_commands "$__quorin_path")} ${=$(__quorin_args "$__quorin_path")})
    compadd -- $candidates
  fi
}

if [[ ${funcstack[1]} == _quorin ]]; then
  _quorin "$@"
else
  compdef _quorin quorin
fi
)SH";
}

std::string FishScript(const std::vector<CompletionEntry>& entries) {
  std::string out =
      "# fish completion for quorin. Load it with\n"
      "#   quorin completion fish | source\n"
      "# or install it as "
      "/usr/share/fish/vendor_completions.d/quorin.fish.\n\n";
  out += "function __quorin_commands\n    switch $argv[1]\n";
  for (const CompletionEntry& e : entries) {
    if (e.commands.empty()) continue;
    out += "        case " + FishQuote(e.path) + "\n";
    for (const auto& [name, text] : e.commands) {
      // Name and description are separated by a tab, which fish shows as a candidate and its
      // explanation. The walk strips the tab and the text after it before comparing names.
      out += "            printf '%s\\t%s\\n' " + FishQuote(name) + " " +
             FishQuote(text) + "\n";
    }
  }
  out += "    end\nend\n\n";
  // Writes one function that prints the words of the matching row, one per line, because fish
  // splits command output at line ends. Rows without words are dropped.
  auto table = [&out](const std::string& function, const std::string& key,
                      const Labelled& rows) {
    out += "function " + function + "\n    switch " + key + "\n";
    for (const auto& [label, words] : rows) {
      if (words.empty()) continue;
      out +=
          "        case " + FishQuote(label) + "\n            printf '%s\\n'";
      for (const std::string& w : words) out += " " + FishQuote(w);
      out += "\n";
    }
    out += "    end\nend\n\n";
  };
  Labelled flags, args, values, takes;
  for (const CompletionEntry& e : entries) {
    flags.push_back({e.path, e.flags});
    args.push_back({e.path, e.args});
    for (const auto& [flag, list] : e.flag_values) {
      values.push_back({e.path + "|" + flag, list});
    }
    for (const std::string& flag : e.value_flags) {
      // The word is just a marker: the fish walk tests whether anything was printed, not what it
      // was.
      takes.push_back({e.path + "|" + flag, {"yes"}});
    }
  }
  table("__quorin_flags", "$argv[1]", flags);
  table("__quorin_args", "$argv[1]", args);
  table("__quorin_values", "\"$argv[1]|$argv[2]\"", values);
  table("__quorin_takes_value", "\"$argv[1]|$argv[2]\"", takes);
  // For "quorin cluster ssh -c " the walk takes the path to "cluster" and then "cluster ssh", and
  // leaves -c as the waiting flag if it takes a value. File names are switched off by -f in the
  // last line, so they are offered explicitly when a flag's values are unknown. Candidates after
  // "--name=" repeat that part, because fish replaces the whole word.
  out += R"SH(function __quorin_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l cmdpath ''
    set -l flag ''
    for word in $words[2..-1]
        if test -n "$flag"
            set flag ''
            continue
        end
        if string match -q -- '--*=*' $word
            continue
        else if string match -q -- '-*' $word
            set -l takes (__quorin_takes_value "$cmdpath" $word)
            if test -n "$takes"
                set flag $word
            end
        else if contains -- $word (__quorin_commands "$cmdpath" | string replace -r '\t.*' '')
            set cmdpath (string trim -- "$cmdpath $word")
        end
    end
    if test -n "$flag"
        set -l values (__quorin_values "$cmdpath" $flag)
        if test (count $values) -eq 0
            __fish_complete_path $cur
        else
            printf '%s\n' $values
        end
    else if string match -q -- '--*=*' $cur
        set -l name (string replace -r '=.*' '' -- $cur)
        for value in (__quorin_values "$cmdpath" $name)
            echo "$name=$value"
        end
    else if string match -q -- '-*' $cur
        __quorin_flags "$cmdpath"
    else
        __quorin_commands "$cmdpath"
        __quorin_args "$cmdpath"
    end
end

complete -c quorin -f -a '(__quorin_complete)'
)SH";
  return out;
}

void RunCompletion(Invocation& inv) {
  // A missing argument becomes an empty name, which CompletionScript answers with the list of
  // shells.
  const std::string shell = inv.args.empty() ? "" : inv.args.front();
  Result<std::string> script = CompletionScript(RootOf(inv.command), shell);
  if (!script.ok()) {
    term::Println(inv.seams, {"Error:", script.error()->Text()});
    inv.seams.exiter->Exit(kExitFailure);
  }
  term::Printf(inv.seams, script.value());
}

}  // namespace

std::vector<CompletionEntry> CompletionEntries(const CommandSpec& root) {
  std::vector<CompletionEntry> out;
  Collect(root, out);
  return out;
}

// Names must match exactly, in lower case. An empty name and an unknown one both give an error,
// with different texts: "tcsh" is quoted back, while no name just asks for one.
Result<std::string> CompletionScript(const CommandSpec& root,
                                     const std::string& shell) {
  std::vector<CompletionEntry> entries = CompletionEntries(root);
  if (shell == "bash") return BashScript(entries);
  if (shell == "zsh") return ZshScript(entries);
  if (shell == "fish") return FishScript(entries);
  return MakeError(shell.empty() ? "name a shell: bash, zsh or fish"
                                 : "unknown shell \"" + shell +
                                       "\": use bash, zsh or fish");
}

std::unique_ptr<CommandSpec> CompletionCommand() {
  auto command = MakeCommand("completion (bash|zsh|fish)",
                             "Print a shell completion script", RunCompletion,
                             "source <(quorin completion bash)\n"
                             "source <(quorin completion zsh)\n"
                             "quorin completion fish | source");
  command->long_text =
      "Print a script that completes quorin's commands, flags and the values "
      "known without a network (providers, config targets, output formats) "
      "in bash, zsh or fish.";
  // The output is meant to be sourced by a shell, so text from a pre-run or post-run would be
  // executed as part of the script.
  command->bare = true;
  command->arg_completions = {"bash", "zsh", "fish"};
  return command;
}

}  // namespace quorin::cli

// The user's text editor: which one, and running it on a file.

#include "quorin/review/git_exec.h"
#include "quorin/review/working_copy.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"

namespace quorin::review {
namespace {

// The characters for which git hands an editor value to the shell instead
// of starting it as one program.
constexpr const char* kShellMetacharacters = "|&;<>()$`\\\"' \t\n*?[#~=%";

std::string CoreEditor(Seams& seams) {
  // Without a scope git reads every level (system, user, repository, -c),
  // as it does when it picks its own editor.
  Result<std::string> value = runGit(seams, {"config", "core.editor"});
  if (!value.ok()) return "";
  return DropOneNewline(std::move(value).value());
}

}  // namespace

std::string ChooseEditor(const EditorSources& s) {
  const bool dumb = s.term.empty() || s.term == "dumb";
  if (!s.git_editor.empty()) return s.git_editor;
  if (!s.core_editor.empty()) return s.core_editor;
  if (!dumb && !s.visual.empty()) return s.visual;
  if (!s.editor.empty()) return s.editor;
  if (!dumb && s.terminal) return "vi";
  return "";
}

std::vector<std::string> EditorCommand(const std::string& editor,
                                       const std::string& path) {
  if (editor.find_first_of(kShellMetacharacters) == std::string::npos) {
    return {editor, path};
  }
  return {"/bin/sh", "-c", editor + " \"$@\"", editor, path};
}

std::string getEditor(Seams& seams) {
  EditorSources sources;
  sources.git_editor = seams.environ->GetOr("GIT_EDITOR");
  if (sources.git_editor.empty()) sources.core_editor = CoreEditor(seams);
  sources.visual = seams.environ->GetOr("VISUAL");
  sources.editor = seams.environ->GetOr("EDITOR");
  sources.term = seams.environ->GetOr("TERM");
  sources.terminal = seams.stdin_is_terminal;
  std::string editor = ChooseEditor(sources);
  if (editor == "vi" && sources.editor != "vi") {
    // git's last resort is set when git is built (Debian's is "editor"):
    // the same one, as git names it.
    Result<std::string> fallback = runGit(seams, {"var", "GIT_EDITOR"});
    if (fallback.ok() && !DropOneNewline(fallback.value()).empty()) {
      editor = DropOneNewline(std::move(fallback).value());
    }
  }
  if (editor.empty()) {
    term::Fatalln(seams, {"No editor for the message: set GIT_EDITOR, git's "
                          "core.editor, VISUAL or EDITOR (vi is started only "
                          "on a terminal that is not dumb)."});
  }
  return editor;
}

std::string updateMessagetmp(Seams& seams, const std::string& path) {
  const std::string editor = getEditor(seams);
  // ":" is git's way of saying "take the text as it is".
  if (editor != ":") {
    Result<int> status =
        seams.processes->RunInteractive(EditorCommand(editor, path));
    Error err = status.ok() && status.value() != 0
                    ? MakeError("exit status " + std::to_string(status.value()))
                    : status.error();
    if (err) {
      term::Fatalln(seams, {"Editor " + editor +
                                " not working. Change editor by setting "
                                "GIT_EDITOR or EDITOR environment variable",
                            ErrorText(err)});
    }
  }
  Result<std::string> content = util::ReadFile(path);
  if (!content.ok()) {
    // An unreadable result must not pass for an empty message.
    term::Fatalln(seams, {"Failed to read", path, ErrorText(content.error())});
  }
  return std::move(content).value();
}

}  // namespace quorin::review

// The user's text editor: which one, and running it on a file.

#include <cctype>

#include "quorin/review/git_exec.h"
#include "quorin/review/working_copy.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"
#include "quorin/util/program_lookup.h"

namespace quorin::review {
namespace {

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// `text` with $NAME and ${NAME} replaced by the variables' values (empty
// when unset); a "$" that starts neither stays as it is.
std::string ExpandEnv(const Environ& environ, const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close != std::string::npos && close > i + 2) {
        out += environ.GetOr(text.substr(i + 2, close - i - 2));
        i = close;
        continue;
      }
    } else if (IsNameChar(text[i + 1])) {
      size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      out += environ.GetOr(text.substr(i + 1, end - i - 1));
      i = end - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The variable's value expanded, or nothing when it is unset or empty.
std::optional<std::string> FromVariable(Seams& seams, const char* name) {
  std::string value = seams.environ->GetOr(name);
  if (value.empty()) return std::nullopt;
  return ExpandEnv(*seams.environ, value);
}

// The name when the program lookup finds it, else the name made absolute
// against the current directory when that exists.
std::optional<std::string> FindProgram(Seams& seams, const std::string& name) {
  if (util::LookPath(*seams.environ, *seams.files, name)) return name;
  if (!seams.cwd.empty()) {
    std::string absolute = seams.cwd + "/" + name;
    if (seams.files->ExistsNotDir(absolute)) return absolute;
  }
  return std::nullopt;
}

std::optional<std::string> CoreEditor(Seams& seams, const char* scope) {
  Result<std::string> value = runGit(seams, {"config", scope, "core.editor"});
  if (!value.ok()) return std::nullopt;
  std::string editor = DropOneNewline(std::move(value).value());
  if (editor.empty()) return std::nullopt;
  return editor;
}

}  // namespace

std::string getEditor(Seams& seams) {
  if (auto editor = FromVariable(seams, "EDITOR")) return *editor;
  if (auto editor = FindProgram(seams, "editor")) return *editor;
  if (auto editor = FromVariable(seams, "GIT_EDITOR")) return *editor;
  if (auto editor = CoreEditor(seams, "--local")) return *editor;
  if (auto editor = CoreEditor(seams, "--global")) return *editor;
  if (auto editor = FromVariable(seams, "VISUAL")) return *editor;
  if (auto editor = FindProgram(seams, "vim")) return *editor;
  if (auto editor = FindProgram(seams, "nano")) return *editor;
  term::Fatalln(seams, {"Unable to launch an interactive text editor. Set the "
                        "EDITOR environment variable to an appropriate "
                        "editor."});
}

std::string updateMessagetmp(Seams& seams, const std::string& path) {
  const std::string editor = getEditor(seams);
  // The value is one program name: an EDITOR holding options is not split.
  Result<int> status = seams.processes->RunInteractive({editor, path});
  Error err = status.ok() && status.value() != 0
                  ? MakeError("exit status " + std::to_string(status.value()))
                  : status.error();
  if (err) {
    term::Fatalln(seams, {"Editor " + editor +
                              " not working. Change editor by setting EDITOR "
                              "environment variable",
                          ErrorText(err)});
  }
  Result<std::string> content = util::ReadFile(path);
  if (!content.ok()) {
    // An unreadable result must not pass for an empty message.
    term::Fatalln(seams, {"Failed to read", path, ErrorText(content.error())});
  }
  return std::move(content).value();
}

}  // namespace quorin::review

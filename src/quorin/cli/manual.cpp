#include "quorin/cli/manual.h"

#include <algorithm>
#include <sstream>

#include "quorin/cli/help.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"

namespace quorin::cli {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A paragraph per blank-line-separated block; lines within a block are
// filled together.
std::string Paragraphs(const std::string& text) {
  std::string out;
  bool open = false;
  for (const std::string& line : Lines(text)) {
    if (line.find_first_not_of(' ') == std::string::npos) {
      open = false;
      continue;
    }
    if (!open) out += ".PP\n";
    open = true;
    out += RoffText(line) + "\n";
  }
  return out;
}

// Lines kept as they are (examples, usage).
std::string Literal(const std::string& text) {
  std::string out = ".PP\n.nf\n.RS 4\n";
  for (const std::string& line : Lines(text)) out += RoffText(line) + "\n";
  return out + ".RE\n.fi\n";
}

std::string FlagItems(std::vector<const FlagSpec*> flags) {
  flags.erase(std::remove_if(flags.begin(), flags.end(),
                             [](const FlagSpec* f) { return f->hidden; }),
              flags.end());
  std::sort(
      flags.begin(), flags.end(),
      [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string out;
  for (const FlagSpec* f : flags) {
    out += ".TP\n";
    if (f->shorthand)
      out += "\\fB\\-" + std::string(1, f->shorthand) + "\\fR, ";
    out += "\\fB\\-\\-" + RoffText(f->name) + "\\fR";
    if (f->type == FlagType::kString) out += " \\fIstring\\fR";
    if (f->type == FlagType::kInt) out += " \\fIint\\fR";
    out += "\n" + RoffText(f->usage.empty() ? f->name : f->usage);
    const bool zero =
        f->default_value.empty() ||
        (f->type == FlagType::kBool && f->default_value == "false") ||
        (f->type == FlagType::kInt && f->default_value == "0");
    if (!zero) out += " (default " + RoffText(f->default_value) + ")";
    out += "\n";
  }
  return out;
}

void CommandSections(const CommandSpec& command, std::string& out) {
  if (command.hidden) return;
  if (command.parent) {
    out += ".SS \"" + RoffText(command.Path()) + "\"\n";
    const std::string& text =
        command.long_text.empty() ? command.short_text : command.long_text;
    out += Paragraphs(text);
    std::string use = command.parent->Path() + " " + command.use;
    if (!command.children.empty()) use += " [command]";
    out += Literal(use + " [flags]");
    std::vector<const FlagSpec*> own = command.LocalFlags();
    if (!own.empty()) out += ".PP\nFlags:\n.RS 4\n" + FlagItems(own) + ".RE\n";
    if (!command.example.empty()) {
      out += ".PP\nExamples:\n" + Literal(command.example);
    }
  }
  std::vector<const CommandSpec*> children;
  for (const auto& child : command.children) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const CommandSpec* a, const CommandSpec* b) {
              return a->Name() < b->Name();
            });
  for (const CommandSpec* child : children) CommandSections(*child, out);
}

void RunMan(Invocation& inv) {
  const CommandSpec* root = &inv.command;
  while (root->parent) root = root->parent;
  term::Printf(inv.seams, ManPage(*root, CurrentBuild().version));
}

}  // namespace

std::string RoffText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
    out = "\\&" + out;
  }
  return out;
}

std::string ManPage(const CommandSpec& root, const std::string& version) {
  std::string out = ".TH QUORIN 1 \"\" \"quorin " + RoffText(version) +
                    "\" \"User Commands\"\n";
  out += ".SH NAME\n" + RoffText(root.Name()) + " \\- " +
         RoffText(root.short_text) + "\n";
  out += ".SH SYNOPSIS\n.B " + RoffText(root.Name()) +
         "\n[\\fIcommand\\fR] [\\fIflags\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" +
         Paragraphs(root.long_text.empty() ? root.short_text : root.long_text);
  if (!root.example.empty()) out += ".PP\nExample:\n" + Literal(root.example);
  out += ".SH COMMANDS\n";
  CommandSections(root, out);
  out += ".SH \"GLOBAL FLAGS\"\nEvery command accepts these flags.\n" +
         FlagItems(root.LocalFlags());
  if (!root.footer.empty()) {
    out += ".SH ENVIRONMENT\n";
    for (const std::string& line : Lines(root.footer)) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos || start == 0) continue;  // heading
      const std::size_t gap = line.find("  ", start);
      if (gap == std::string::npos) {
        out += RoffText(line.substr(start)) + "\n";
        continue;
      }
      const std::size_t text = line.find_first_not_of(' ', gap);
      out += ".TP\n.B " + RoffText(line.substr(start, gap - start)) + "\n" +
             RoffText(line.substr(text)) + "\n";
    }
  }
  out +=
      ".SH FILES\n.TP\n.I ~/.velmora/quorinrc.json\nThe login store "
      "(owner-only).\n";
  out += ".SH \"SEE ALSO\"\n.BR kubectl (1),\n.BR git (1)\n";
  return out;
}

std::unique_ptr<CommandSpec> ManCommand() {
  auto command = MakeCommand("__man", "Print the manual page", RunMan);
  command->hidden = true;
  command->bare = true;
  return command;
}

}  // namespace quorin::cli

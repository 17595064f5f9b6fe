/*
 * Writes the command tree as a manual page in roff markup. RunMan climbs to the root and gives it
 * to ManPage with the build's version and day; ManPage emits the sections in a fixed order and
 * leaves the commands to the recursive CommandSections. Texts from the tree pass through RoffText,
 * while the markup around them is added raw, so escaping a finished piece again would spoil it.
 */
#include "quorin/cli/manual.h"

#include <algorithm>
#include <sstream>

#include "quorin/cli/help.h"
#include "quorin/term/printer.h"
#include "quorin/util/build_info.h"

namespace quorin::cli {
namespace {

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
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
  // True while a block is being written. Several blank lines in a row therefore start only one new
  // paragraph, and leading ones start none.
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
  // .nf turns filling off so the line breaks survive, and .RS indents; the closing .RE and .fi
  // undo them in reverse order.
  std::string out = ".PP\n.nf\n.RS 4\n";
  for (const std::string& line : Lines(text)) out += RoffText(line) + "\n";
  return out + ".RE\n.fi\n";
}

// The list is taken by value, so removing and sorting entries leaves the caller's list unchanged.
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
    // The value's name and the default as `--help` shows them.
    const std::string value = FlagValueName(*f);
    if (!value.empty()) out += " \\fI" + RoffText(value) + "\\fR";
    // A flag without a usage text repeats its name, so the .TP item still has a body.
    out += "\n" + RoffText(f->usage.empty() ? f->name : f->usage) +
           RoffText(FlagDefaultNote(*f)) + "\n";
  }
  return out;
}

void CommandSections(const CommandSpec& command, std::string& out) {
  // The return comes before the recursion, so a hidden command takes its whole subtree off the
  // page.
  if (command.hidden) return;
  // The root gets no subsection because ManPage writes its texts itself; only its children are
  // visited.
  if (command.parent) {
    out += ".SS \"" + RoffText(command.Path()) + "\"\n";
    const std::string& text =
        command.long_text.empty() ? command.short_text : command.long_text;
    out += Paragraphs(text);
    // For a command "make" under "quorin" with no children this gives "quorin make [flags]"; a
    // command with children has "[command]" before the flags.
    std::string use = command.parent->Path() + " " + command.use;
    if (!command.children.empty()) use += " [command]";
    out += Literal(use + " [flags]");
    std::vector<const FlagSpec*> own = command.LocalFlags();
    if (!own.empty()) out += ".PP\nFlags:\n.RS 4\n" + FlagItems(own) + ".RE\n";
    if (!command.example.empty()) {
      out += ".PP\nExamples:\n" + Literal(command.example);
    }
  }
  // Pointers are sorted because the tree is const. Each command is followed by its own subtree
  // before the next sibling.
  std::vector<const CommandSpec*> children;
  for (const auto& child : command.children) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const CommandSpec* a, const CommandSpec* b) {
              return a->Name() < b->Name();
            });
  for (const CommandSpec* child : children) CommandSections(*child, out);
}

void RunMan(Invocation& inv) {
  // The invoked command is the one that prints the page, so the walk up is needed to cover the
  // whole tree.
  const CommandSpec* root = &inv.command;
  while (root->parent) root = root->parent;
  const BuildVersion& build = CurrentBuild();
  // The page's date: the commit's day (the same for every build of it).
  const std::string& when = build.commit_timestamp.empty()
                                ? build.build_timestamp
                                : build.commit_timestamp;
  // Ten characters are the YYYY-MM-DD part of a timestamp that begins with it. A shorter or empty
  // text is passed as it is, since substr from 0 does not throw.
  term::Printf(inv.seams, ManPage(*root, build.version, when.substr(0, 10)));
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
  // A leading dot or apostrophe would make roff read the line as a request, so ".npmrc" becomes
  // "\&.npmrc". The prefix is added after the loop, which would otherwise escape its backslash.
  // Only the first character is checked, so a text of several lines must be split before it comes
  // here.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
    out = "\\&" + out;
  }
  return out;
}

std::string ManPage(const CommandSpec& root, const std::string& version,
                    const std::string& date) {
  std::string out = ".TH QUORIN 1 \"" + RoffText(date) + "\" \"quorin " +
                    RoffText(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + RoffText(root.Name()) + " \\- " +
         RoffText(root.short_text) + "\n";
  out += ".SH SYNOPSIS\n.B " + RoffText(root.Name()) +
         "\n[\\fIcommand\\fR] [\\fIflags\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" +
         Paragraphs(root.long_text.empty() ? root.short_text : root.long_text);
  if (!root.example.empty()) out += ".PP\nExample:\n" + Literal(root.example);
  out += ".SH COMMANDS\n";
  CommandSections(root, out);
  // Persistent flags go under the global heading, and the root's plain flags get a section of
  // their own.
  std::vector<const FlagSpec*> global;
  for (const FlagSpec& flag : root.persistent_flags) global.push_back(&flag);
  std::vector<const FlagSpec*> own;
  for (const FlagSpec& flag : root.flags) own.push_back(&flag);
  if (!own.empty()) {
    out += ".SH FLAGS\nFlags of quorin itself.\n" + FlagItems(own);
  }
  out += ".SH \"GLOBAL FLAGS\"\nEvery command accepts these flags.\n" +
         FlagItems(global);
  if (!root.footer.empty()) {
    out += ".SH ENVIRONMENT\n";
    for (const std::string& line : Lines(root.footer)) {
      const std::size_t start = line.find_first_not_of(' ');
      // Only indented lines describe variables; blank lines and those starting in the first column
      // are dropped.
      if (start == std::string::npos || start == 0) continue;  // heading
      // Two spaces separate a name from its text. In "  KUBECONFIG  path" the name starts at 2,
      // the gap at 12 and the text at 14.
      const std::size_t gap = line.find("  ", start);
      // Without a gap the line continues the entry above it, so it gets no .TP of its own.
      if (gap == std::string::npos) {
        out += RoffText(line.substr(start)) + "\n";
        continue;
      }
      const std::size_t text = line.find_first_not_of(' ', gap);
      out += ".TP\n.B " + RoffText(line.substr(start, gap - start)) + "\n" +
             RoffText(line.substr(text)) + "\n";
    }
  }
  // The first literal is made a std::string because two literals cannot be joined with +.
  out += std::string(".SH \"EXIT STATUS\"\n") +
         ".TP\n.B 0\nThe command did what was asked.\n" +
         ".TP\n.B 1\nIt failed: a wrong argument or flag value, no login, a "
         "refusal of the platform, a file or server that could not be "
         "reached; the message says which.\n" +
         ".TP\n.B 3\nA required flag was not given.\n" +
         ".TP\n.B 255\nAn internal error (the diagnostic log's fatal "
         "entry).\n";
  out += std::string(".SH FILES\n") +
         ".TP\n.I ~/.velmora/quorinrc.json\nThe login store "
         "(owner-only).\n" +
         ".TP\n.I ~/.kube/config\n(or the files of \\fBKUBECONFIG\\fR) "
         "The cluster, user and context entries " +
         "\\fBcluster use\\fR" + " writes; other entries are kept.\n" +
         ".TP\n.I ~/.docker/config.json\nThe registry login " +
         "\\fBconfig docker\\fR" + " adds.\n" +
         ".TP\n.I ~/.m2/settings.xml\nThe server and mirror " +
         "\\fBconfig maven\\fR" + " adds.\n" +
         ".TP\n.I ~/.npmrc\nThe registry and token " + "\\fBconfig npm\\fR" +
         " sets.\n" +
         ".TP\n.I .git/velmora/\nIn a working copy: the messages of " +
         "\\fBgit diff\\fR" + " updates waiting to be sent.\n";
  out += ".SH \"SEE ALSO\"\n.BR kubectl (1),\n.BR git (1)\n";
  return out;
}

std::unique_ptr<CommandSpec> ManCommand() {
  auto command = MakeCommand("__man", "Print the manual page", RunMan);
  // Hidden also keeps the command out of the page it prints and out of the parser's suggestions.
  command->hidden = true;
  // Run starts a bare command without PreRun and PostRun, so no environment or team line gets into
  // the page.
  command->bare = true;
  return command;
}

}  // namespace quorin::cli

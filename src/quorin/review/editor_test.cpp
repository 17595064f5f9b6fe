/*
 * Checks how the editor command is chosen, built and run. ChooseEditor and EditorCommand get
 * tables of plain values; the choice is also held against a real git, and one built command is run
 * by a real shell. getEditor and updateMessagetmp run on FakeSeams with a FakeProcessRunner, which
 * is given its expected calls before the code under test starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorin/review/git_exec.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/review/working_copy.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeProcessRunner;
using quorin::testing::FakeSeams;
using quorin::testing::TempDir;
using test_support::TestGitRepo;

// The full command line the tests expect from runGit, with the pinned settings taken from
// PinnedGitConfig so that the two cannot drift apart.
std::vector<std::string> GitArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  const auto& pinned = PinnedGitConfig();
  argv.insert(argv.end(), pinned.begin(), pinned.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct ChoiceCase {
  const char* name;
  EditorSources sources;
  std::string editor;  // "" when there is none
  // git itself makes the same choice (`git var GIT_EDITOR`); not so for the
  // rows where vi would be started without a terminal.
  bool git_agrees;
};

// gtest finds this through the type's namespace and prints the row's name in place of its raw
// bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class EditorChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(EditorChoiceTest, FollowsGitsOrder) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(ChooseEditor(c.sources), c.editor);
}

// git is the judge: the same settings given to `git var GIT_EDITOR`.
TEST_P(EditorChoiceTest, AgreesWithGit) {
  const ChoiceCase& c = GetParam();
  if (!c.git_agrees) GTEST_SKIP() << "vi is refused without a terminal";
  TestGitRepo repo;
  std::vector<std::string> env;
  const std::pair<const char*, std::string> vars[] = {
      {"GIT_EDITOR", c.sources.git_editor},
      {"VISUAL", c.sources.visual},
      {"EDITOR", c.sources.editor},
      {"TERM", c.sources.term}};
  for (const auto& [name, value] : vars) {
    // Empty means not given, as in ChooseEditor, so such a variable is left out and not passed as
    // an empty value.
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  if (!c.sources.core_editor.empty()) {
    repo.Git({"config", "core.editor", c.sources.core_editor});
  }
  test_support::GitRun run = repo.Git({"var", "GIT_EDITOR"}, env);
  // git var fails when it finds no editor. That counts as "", so with TERM=dumb and only VISUAL
  // set, both sides must come to nothing.
  const std::string gits = run.status == 0 ? DropOneNewline(run.out) : "";
  EXPECT_EQ(gits, c.editor);
}

EditorSources Sources(std::string git_editor, std::string core,
                      std::string visual, std::string editor, std::string term,
                      bool terminal) {
  // Filled by position: five strings follow one another, so a swapped pair would still compile and
  // quietly test another source.
  return {std::move(git_editor), std::move(core), std::move(visual),
          std::move(editor),     std::move(term), terminal};
}

// With TERM=dumb, "vis" is passed over and "ed" chosen; without "ed" the result is "", since vi
// needs a terminal that is not dumb. Row names become part of the gtest names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorChoiceTest,
    ::testing::Values(
        ChoiceCase{"git_editor_first",
                   Sources("ged", "core", "vis", "ed", "xterm", true), "ged",
                   true},
        ChoiceCase{"core_editor_before_visual",
                   Sources("", "emacs -nw", "vis", "ed", "xterm", true),
                   "emacs -nw", true},
        ChoiceCase{"visual_before_editor",
                   Sources("", "", "vis", "ed", "xterm", true), "vis", true},
        ChoiceCase{"visual_unused_on_a_dumb_terminal",
                   Sources("", "", "vis", "ed", "dumb", true), "ed", true},
        ChoiceCase{"editor", Sources("", "", "", "code --wait", "xterm", true),
                   "code --wait", true},
        ChoiceCase{"editor_without_a_terminal",
                   Sources("", "", "", "ed", "xterm", false), "ed", true},
        // git's own last resort may be another (Debian's git says
        // "editor"); getEditor asks git for it.
        ChoiceCase{"vi_at_a_terminal", Sources("", "", "", "", "xterm", true),
                   "vi", false},
        ChoiceCase{"none_on_a_dumb_terminal",
                   Sources("", "", "vis", "", "dumb", true), "", true},
        ChoiceCase{"none_without_term", Sources("", "", "", "", "", true), "",
                   true},
        ChoiceCase{"no_vi_without_a_terminal",
                   Sources("", "", "", "", "xterm", false), "", false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return i.param.name; });

struct CommandCase {
  const char* name;
  std::string editor;
  std::vector<std::string> command;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class EditorCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(EditorCommandTest, PlainNamesRunAloneOthersThroughTheShell) {
  const CommandCase& c = GetParam();
  EXPECT_EQ(EditorCommand(c.editor, "/tmp/m"), c.command);
}

// "vi" and "/usr/bin/nano" hold no shell character and are started directly. The blank in "code
// --wait" and the dollar in "$HOME/bin/ed" call for the shell: there the word after the script
// becomes $0, so "$@" expands to /tmp/m alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorCommandTest,
    ::testing::Values(CommandCase{"plain", "vi", {"vi", "/tmp/m"}},
                      CommandCase{
                          "path", "/usr/bin/nano", {"/usr/bin/nano", "/tmp/m"}},
                      CommandCase{"options",
                                  "code --wait",
                                  {"/bin/sh", "-c", "code --wait \"$@\"",
                                   "code --wait", "/tmp/m"}},
                      CommandCase{"variable",
                                  "$HOME/bin/ed",
                                  {"/bin/sh", "-c", "$HOME/bin/ed \"$@\"",
                                   "$HOME/bin/ed", "/tmp/m"}}),
    [](const ::testing::TestParamInfo<CommandCase>& i) {
      return i.param.name;
    });

// The real shell runs the command EditorCommand builds: options and
// variables reach the editor, and the path arrives as one argument.
TEST(EditorCommandShell, PassesOptionsAndThePathIntact) {
  TempDir dir;
  const std::string script = dir.path() + "/ed.sh";
  // Writes each argument followed by a bar to the file named by OUT. The unnamed stream closes at
  // the end of this statement, so the script is whole before it is run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // The blank matters: if "$@" were not quoted, this path would reach the script as two arguments
  // and add a bar to the output.
  const std::string path = dir.path() + "/a message";
  const std::string out = dir.path() + "/out";
  std::vector<std::string> command =
      EditorCommand("OUT='" + out + "' " + script + " --wait", path);
  std::string line;
  // Single quotes keep the outer shell from expanding "$@", which is meant for the inner one.
  for (const std::string& word : command) line += "'" + word + "' ";
  ASSERT_EQ(std::system(line.c_str()), 0);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "--wait|" + path + "|");
}

struct SeamsCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string core_editor;  // "" when unset
  bool stdin_terminal;
  std::string editor;  // "" when refused
};

void PrintTo(const SeamsCase& c, std::ostream* os) { *os << c.name; }

class GetEditorTest : public ::testing::TestWithParam<SeamsCase> {};

TEST_P(GetEditorTest, ReadsTheEnvironmentGitAndTheTerminal) {
  const SeamsCase& c = GetParam();
  FakeSeams f;
  f.environ.values = c.env;
  f.seams().stdin_is_terminal = c.stdin_terminal;
  FakeProcessRunner runner;
  // getEditor asks for core.editor only when GIT_EDITOR is empty, so a row that sets it expects no
  // such call.
  if (c.env.count("GIT_EDITOR") == 0) {
    ProcessResult answer;
    // git config exits with 1 and prints nothing for a key that is not set. A value that is set
    // comes with a newline, which must not end up in the editor's name.
    answer.status = c.core_editor.empty() ? 1 : 0;
    answer.out = c.core_editor.empty() ? "" : c.core_editor + "\n";
    runner.Expect(GitArgv({"config", "core.editor"}), answer);
  }
  // This row first comes to "vi" with EDITOR unset, which makes getEditor ask git for its own last
  // resort and take that name instead.
  if (c.editor == "editor") {
    ProcessResult answer;
    answer.status = 0;
    answer.out = "editor\n";
    runner.Expect(GitArgv({"var", "GIT_EDITOR"}), answer);
  }
  f.seams().processes = &runner;
  std::string editor;
  int status = f.RunToExit([&] { editor = getEditor(f.seams()); });
  if (c.editor.empty()) {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(f.Out(),
              "No editor for the message: set GIT_EDITOR, git's core.editor, "
              "VISUAL or EDITOR (vi is started only on a terminal that is not "
              "dumb).\n");
    return;
  }
  EXPECT_EQ(status, -1) << f.Out();
  EXPECT_EQ(editor, c.editor);
}

// The visual row has no terminal and still gets "vis": VISUAL needs only a TERM that is not dumb.
// vi needs a terminal as well, so input_piped is refused. The core_editor row sets no TERM, which
// counts as dumb but does not affect core.editor.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetEditorTest,
    ::testing::Values(
        SeamsCase{"git_editor_asks_no_config",
                  {{"GIT_EDITOR", "ged"}, {"EDITOR", "ed"}},
                  "",
                  false,
                  "ged"},
        SeamsCase{"core_editor", {{"EDITOR", "ed"}}, "nano", false, "nano"},
        SeamsCase{"visual",
                  {{"VISUAL", "vis"}, {"EDITOR", "ed"}, {"TERM", "xterm"}},
                  "",
                  false,
                  "vis"},
        SeamsCase{"last_resort_as_git_names_it",
                  {{"TERM", "xterm"}},
                  "",
                  true,
                  "editor"},
        SeamsCase{"input_piped", {{"TERM", "xterm"}}, "", false, ""},
        SeamsCase{"dumb_terminal", {{"TERM", "dumb"}}, "", true, ""}),
    [](const ::testing::TestParamInfo<SeamsCase>& i) { return i.param.name; });

// status holds either an exit code or the error of a program that did not start; both must end in
// the same message, with failure as its tail.
struct RunCase {
  const char* name;
  Result<int> status;
  std::string failure;  // "" when the editor succeeds
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class EditorRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(EditorRunTest, RunsTheCommandAndReadsTheFile) {
  const RunCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "/message";
  // The runner is given only a status and no new text, so getting this back shows that
  // updateMessagetmp reads the file itself.
  std::ofstream(path) << "edited message\n";
  FakeSeams f;
  f.environ.values["GIT_EDITOR"] = "code --wait";
  FakeProcessRunner runner;
  runner.ExpectInteractive(EditorCommand("code --wait", path), c.status);
  f.seams().processes = &runner;
  std::string content;
  int status =
      f.RunToExit([&] { content = updateMessagetmp(f.seams(), path); });
  if (c.failure.empty()) {
    EXPECT_EQ(status, -1) << f.Out();
    EXPECT_EQ(content, "edited message\n");
    return;
  }
  // The file is readable here too, yet a failed editor must end the run before its text is taken
  // for the message.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(f.Out(),
            "Editor code --wait not working. Change editor by setting "
            "GIT_EDITOR or EDITOR environment variable " +
                c.failure + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorRunTest,
    ::testing::Values(RunCase{"succeeds", 0, ""},
                      RunCase{"not_started", MakeError("no such program"),
                              "no such program"},
                      RunCase{"fails", 2, "exit status 2"}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return i.param.name; });

TEST(EditorRun, ColonTakesTheTextAsItIs) {
  TempDir dir;
  const std::string path = dir.path() + "/message";
  std::ofstream(path) << "as written\n";
  FakeSeams f;
  f.environ.values["GIT_EDITOR"] = ":";
  FakeProcessRunner runner;  // nothing is expected to run
  f.seams().processes = &runner;
  std::string content;
  EXPECT_EQ(f.RunToExit([&] { content = updateMessagetmp(f.seams(), path); }),
            -1);
  // ":" skips the editor but not the read, so the file's text comes back with its newline.
  EXPECT_EQ(content, "as written\n");
}

}  // namespace
}  // namespace quorin::review

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorin/review/git_exec.h"
#include "quorin/review/working_copy.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeProcessRunner;
using quorin::testing::FakeSeams;
using quorin::testing::TempDir;

std::vector<std::string> GitArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  const auto& pinned = PinnedGitConfig();
  argv.insert(argv.end(), pinned.begin(), pinned.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult ConfigAnswer(const std::string& value) {
  ProcessResult r;
  r.status = value.empty() ? 1 : 0;  // git config: 1 when the key is unset
  r.out = value.empty() ? "" : value + "\n";
  return r;
}

struct EditorCase {
  const char* name;
  std::map<std::string, std::string> env;  // PATH is /usr/local/bin:/usr/bin
  std::set<std::string> executables;
  std::set<std::string> cwd_files;  // names present in the current folder
  bool asks_git;                    // the choice reaches core.editor
  std::string local_editor;         // "" when unset
  std::string global_editor;
  std::string editor;  // "" when none is found
};

void PrintTo(const EditorCase& c, std::ostream* os) { *os << c.name; }

class EditorChoiceTest : public ::testing::TestWithParam<EditorCase> {};

TEST_P(EditorChoiceTest, TakesTheFirstThatApplies) {
  const EditorCase& c = GetParam();
  FakeSeams f;
  f.seams().cwd = "/work/repo";
  f.environ.values = c.env;
  f.environ.values["PATH"] = "/usr/local/bin:/usr/bin";
  f.files.executables = c.executables;
  for (const auto& name : c.cwd_files)
    f.files.files.insert("/work/repo/" + name);
  FakeProcessRunner runner;
  if (c.asks_git) {
    runner.Expect(GitArgv({"config", "--local", "core.editor"}),
                  ConfigAnswer(c.local_editor));
    if (c.local_editor.empty()) {
      runner.Expect(GitArgv({"config", "--global", "core.editor"}),
                    ConfigAnswer(c.global_editor));
    }
  }
  f.seams().processes = &runner;
  std::string editor;
  int status = f.RunToExit([&] { editor = getEditor(f.seams()); });
  if (c.editor.empty()) {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(f.Out(),
              "Unable to launch an interactive text editor. Set the EDITOR "
              "environment variable to an appropriate editor.\n");
    return;
  }
  EXPECT_EQ(status, -1) << f.Out();
  EXPECT_EQ(editor, c.editor);
}

const std::set<std::string> kAll = {"/usr/bin/editor", "/usr/bin/vim",
                                    "/usr/local/bin/nano"};

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorChoiceTest,
    ::testing::Values(
        EditorCase{"editor_variable_expanded",
                   {{"EDITOR", "${TOOLS}/ed $MODE_1 $ $"},
                    {"TOOLS", "/opt/t"},
                    {"MODE_1", "-w"},
                    {"GIT_EDITOR", "git-ed"}},
                   kAll,
                   {},
                   false,
                   "",
                   "",
                   "/opt/t/ed -w $ $"},
        EditorCase{"empty_editor_variable_skipped",
                   {{"EDITOR", ""}, {"GIT_EDITOR", "git-ed"}},
                   kAll,
                   {},
                   false,
                   "",
                   "",
                   "editor"},
        EditorCase{"editor_program_in_current_folder",
                   {{"GIT_EDITOR", "git-ed"}},
                   {},
                   {"editor"},
                   false,
                   "",
                   "",
                   "/work/repo/editor"},
        EditorCase{"git_editor_expanded",
                   {{"GIT_EDITOR", "$HOME/bin/ed"},
                    {"HOME", "/home/u"},
                    {"VISUAL", "vis"}},
                   {"/usr/bin/vim"},
                   {},
                   false,
                   "",
                   "",
                   "/home/u/bin/ed"},
        EditorCase{"repository_core_editor",
                   {{"VISUAL", "vis"}},
                   {"/usr/bin/vim"},
                   {},
                   true,
                   "emacs -nw",
                   "nvi",
                   "emacs -nw"},
        EditorCase{"user_core_editor",
                   {{"VISUAL", "vis"}},
                   {"/usr/bin/vim"},
                   {},
                   true,
                   "",
                   "nvi",
                   "nvi"},
        EditorCase{"visual_expanded",
                   {{"VISUAL", "${V}"}, {"V", "vis"}},
                   {"/usr/bin/vim"},
                   {},
                   true,
                   "",
                   "",
                   "vis"},
        EditorCase{"vim",
                   {},
                   {"/usr/bin/vim", "/usr/local/bin/nano"},
                   {},
                   true,
                   "",
                   "",
                   "vim"},
        EditorCase{
            "nano", {}, {"/usr/local/bin/nano"}, {}, true, "", "", "nano"},
        EditorCase{"nano_in_current_folder",
                   {},
                   {},
                   {"nano"},
                   true,
                   "",
                   "",
                   "/work/repo/nano"},
        EditorCase{"none", {}, {"/usr/bin/emacs"}, {}, true, "", "", ""}),
    [](const ::testing::TestParamInfo<EditorCase>& i) { return i.param.name; });

struct RunCase {
  const char* name;
  Result<int> status;
  std::string failure;  // "" when the editor succeeds
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class EditorRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(EditorRunTest, RunsTheValueAsOneProgram) {
  const RunCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "/message";
  std::ofstream(path) << "edited message\n";
  FakeSeams f;
  f.environ.values["EDITOR"] = "code --wait";
  FakeProcessRunner runner;
  runner.ExpectInteractive({"code --wait", path}, c.status);
  f.seams().processes = &runner;
  std::string content;
  int status =
      f.RunToExit([&] { content = updateMessagetmp(f.seams(), path); });
  if (c.failure.empty()) {
    EXPECT_EQ(status, -1) << f.Out();
    EXPECT_EQ(content, "edited message\n");
    return;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(f.Out(),
            "Editor code --wait not working. Change editor by setting EDITOR "
            "environment variable " +
                c.failure + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorRunTest,
    ::testing::Values(RunCase{"succeeds", 0, ""},
                      RunCase{"not_started", MakeError("no such program"),
                              "no such program"},
                      RunCase{"fails", 2, "exit status 2"}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return i.param.name; });

}  // namespace
}  // namespace quorin::review

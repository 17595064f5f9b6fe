/*
 * Builds the page from the real command tree with a fixed version and date, then searches it for
 * exact pieces of markup. The expected strings contain the escapes RoffText adds, so a change to
 * the escaping shows up here as well.
 */
#include "quorin/cli/manual.h"

#include <gtest/gtest.h>

#include "quorin/cli/commands.h"
#include "quorin/cli/help.h"
#include "support/fake_seams.h"

namespace quorin::cli {
namespace {

std::string Page() {
  testing::FakeSeams f;
  std::unique_ptr<CommandSpec> root = RootCommand(f.environ);
  return ManPage(*root, "1.2.3", "2026-12-18");
}

TEST(ManPageTest, HeaderCarriesTheDate) {
  // The hyphens of the date come out as "\-", while the dots in "1.2.3" stay because they do not
  // lead the text.
  EXPECT_EQ(
      Page().rfind(".TH QUORIN 1 \"2026\\-12\\-18\" \"quorin 1.2.3\" \"User "
                   "Commands\"\n",
                   0),
      0u);
}

TEST(ManPageTest, ExitStatusAndEveryFileWeWrite) {
  const std::string page = Page();
  const size_t status = page.find(".SH \"EXIT STATUS\"\n");
  ASSERT_NE(status, std::string::npos);
  for (const char* code : {".B 0\n", ".B 1\n", ".B 3\n", ".B 255\n"}) {
    // The search starts at the section's heading, so a match earlier in the page does not count.
    EXPECT_NE(page.find(code, status), std::string::npos) << code;
  }
  const size_t files = page.find(".SH FILES\n");
  ASSERT_NE(files, std::string::npos);
  for (const char* path :
       {".I ~/.velmora/quorinrc.json\n", ".I ~/.kube/config\n",
        ".I ~/.docker/config.json\n", ".I ~/.m2/settings.xml\n",
        ".I ~/.npmrc\n", ".I .git/velmora/\n"}) {
    EXPECT_NE(page.find(path, files), std::string::npos) << path;
  }
}

// Each flag's value name and default read as `--help` shows them.
TEST(ManPageTest, FlagsAsHelpShowsThem) {
  const std::string page = Page();
  struct Case {
    const char* help;
    const char* man;
  };
  // The help column only labels a failure; the man column is what is searched for.
  const Case cases[] = {
      {"-v, --v Level", "\\fB\\-v\\fR, \\fB\\-\\-v\\fR \\fILevel\\fR\n"},
      {"--vmodule moduleSpec", "\\fB\\-\\-vmodule\\fR \\fImoduleSpec\\fR\n"},
      {"-o, --output string",
       "\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIstring\\fR\nOutput format: "
       "table, json or yaml (default \"table\")\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(page.find(c.man), std::string::npos) << c.help;
  }
  // quorin's own --version is no global flag.
  const size_t global = page.find(".SH \"GLOBAL FLAGS\"");
  const size_t version = page.find("\\fB\\-\\-version\\fR");
  ASSERT_NE(version, std::string::npos);
  // The first mention of --version must come before the global section.
  EXPECT_LT(version, global);
}

}  // namespace
}  // namespace quorin::cli

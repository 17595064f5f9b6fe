/*
 * These tests run whole `config` and `composer` command lines through FakeSeams and check the exit
 * status, the printed text and, for composer, the HTTP request body. Dispatch walks a table of
 * command lines with and without a stored login. The stdin tests follow a piped password to the
 * encoded form field the service receives, and check that a refused command line sends nothing.
 * Each table case gets its own FakeSeams, so no output, login or home directory carries over.
 */
#include "quorin/cli/artifacts_commands.h"

#include <gtest/gtest.h>

#include "quorin/cli/main.h"
#include "quorin/login/store.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::cli {
namespace {

const char* kLogin = R"({"context":"127.0.0.1:9","auths":[
  {"env":"onebox","team_id":"acme","username":"alice","email":"a@acme.example",
   "token":"tok","network":{"team_urls":{"scheme":"http",
   "base_addr":"127.0.0.1:9"}}}]})";

// `logged_in` writes kLogin before the run and `with_m2` creates .m2 in the fake home; each string
// in `contains` must occur somewhere in the output.
struct Case {
  std::vector<std::string> args;
  bool logged_in;
  bool with_m2;
  int status;
  std::vector<std::string> contains;
};

TEST(ArtifactsCommandsTest, Dispatch) {
  const std::string auth_message =
      std::string(login::kAuthRequiredMessage) + "\n";
  const std::string missing =
      "Missing repository name and URL \nRun: "
      "`quorin composer add --help` for details\n";
  // The login is checked before the arguments: `composer add name` reports the missing login first
  // and the missing URL only once logged in. Help needs no login. Without .m2, maven prints a
  // failure but still ends with status 0.
  const Case cases[] = {
      {{"config"}, true, false, 1, {"Configure various tools", "Usage:"}},
      {{"config", "pip"}, true, false, 1, {"Examples:\nquorin config docker"}},
      {{"config", "docker"}, false, false, 1, {auth_message}},
      {{"config", "mvn", "ignored"},
       true,
       false,
       0,
       {"Failed to configure maven\n"}},
      {{"config", "maven"}, true, true, 0, {"team: 127.0.0.1:9\n"}},
      {{"composer", "add", "name"}, false, false, 1, {auth_message}},
      {{"composer", "add", "name"}, true, false, 1, {missing}},
      {{"composer"},
       false,
       false,
       0,
       {"Composer commands",
        "add         Add a repository to Storvik "
        "composer"}},
      {{"composer", "add", "--help"},
       false,
       false,
       0,
       {"quorin composer add <repo-name> <URL> --username=<user> "
        "--password=<password>",
        "--password string", "Password for remote repository",
        "--username string", "Username for remote repository"}},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    if (c.logged_in) f.WriteStore(kLogin);
    if (c.with_m2) util::MakeDirs(f.home.path() + "/.m2", 0700);
    const int status = f.RunQuorin(c.args);
    std::string argv;
    for (const auto& a : c.args) argv += a + " ";
    EXPECT_EQ(status, c.status) << argv << f.Out();
    for (const auto& fragment : c.contains) {
      EXPECT_NE(f.Out().find(fragment), std::string::npos)
          << argv << "\nwant: " << fragment << "\ngot:\n"
          << f.Out();
    }
  }
}

TEST(ArtifactsCommandsTest, ComposerPasswordFromStdin) {
  struct StdinCase {
    std::string input;
    std::string password;  // as the service must receive it
  };
  // A 1 MB secret shows that nothing truncates what is piped in.
  const std::string big(1 << 20, 'k');
  // Just one line ending is dropped, be it \n or \r\n. An inner newline belongs to the password
  // and arrives as %0A, as & arrives as %26 so that it cannot start another form field.
  const StdinCase cases[] = {
      {"s3cr&t\n", "s3cr%26t"},
      {"crlf\r\n", "crlf"},
      {"no-newline", "no-newline"},
      {"two\nlines\n", "two%0Alines"},
      {big + "\n", big},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    f.WriteStore(kLogin);
    f.environ.values["VELMORA_STORVIK_COMPOSER_URL"] =
        "http://127.0.0.1:9/storvik/composer";
    f.SetInput(c.input);
    f.http.Expect(
        [&c](const HttpRequest& r) {
          const std::string tail = "&user=bob&pass=" + c.password;
          // Without this check a short body would make the size subtraction below wrap around.
          ASSERT_GE(r.body.size(), tail.size());
          EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail)
              << r.body.substr(0, 200);
        },
        {nullptr, 201, ""});
    EXPECT_EQ(f.RunQuorin({"composer", "add", "repo", "https://git.example/r",
                           "--username=bob", "--password-stdin"}),
              0)
        << f.Out();
  }
}

// The clash must be found before the request, even though a login and piped input are both at
// hand.
TEST(ArtifactsCommandsTest, ComposerRefusesBothPasswordFlags) {
  testing::FakeSeams f;
  f.WriteStore(kLogin);
  f.SetInput("piped\n");
  EXPECT_EQ(f.RunQuorin({"composer", "add", "repo", "https://git.example/r",
                         "--password=typed", "--password-stdin"}),
            1);
  EXPECT_TRUE(f.Printed(std::string(kPasswordTwice) + "\n")) << f.Out();
  EXPECT_TRUE(f.http.sent.empty());
}

}  // namespace
}  // namespace quorin::cli

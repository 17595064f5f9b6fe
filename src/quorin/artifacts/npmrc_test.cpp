/*
 * Checks the npm settings code at three levels: the key list and the version rule as pure
 * functions, the text edit against before-and-after pairs, and ConfigNPM as a whole on fake seams.
 * The whole-command tests write real files and look at them afterwards, so links and file modes
 * are covered too. One of them builds its expected text with SetNpmKeys and StorvikNpmKeys, which
 * the earlier tests pin to literal values.
 */
#include "quorin/artifacts/npmrc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::artifacts {
namespace {

login::Auth AliceAuth(const std::string& token) {
  login::Auth auth;
  auth.TeamId = "acme";
  auth.UserName = "alice";
  auth.Email = "alice@acme.example";
  auth.Token = token;
  return auth;
}

TEST(NpmrcTest, StorvikKeys) {
  const NpmKeys want = {
      {"always-auth", "true"},
      {"registry", "https://npm.example/"},
      {"//npm.example/:always-auth", "true"},
      // base64("bearer:tok"), quoted
      {"//npm.example/:_password", "\"YmVhcmVyOnRvaw==\""},
      {"//npm.example/:username", "acme.alice"},
      {"//npm.example/:email", "alice@acme.example"},
  };
  EXPECT_EQ(StorvikNpmKeys(AliceAuth("tok"), "npm.example", true), want);
  // The list without always-auth is derived from the full one, so the order and values of the
  // other four keys are checked to be the same in both modes.
  NpmKeys without;
  for (const auto& entry : want) {
    if (entry.first.find("always-auth") == std::string::npos) {
      without.push_back(entry);
    }
  }
  ASSERT_EQ(without.size(), 4u);
  EXPECT_EQ(StorvikNpmKeys(AliceAuth("tok"), "npm.example", false), without);
}

TEST(NpmrcTest, AlwaysAuthOnlyForNpmBefore7111) {
  // The cases cover both sides of 7.11.1. As text 1000.0.0 would sort below 7.11.1, so it shows
  // that parts compare as numbers; 99999999999.0.0 has more digits than the parser takes and
  // counts as no version.
  const std::pair<const char*, bool> cases[] = {
      {"6.14.18\n", true}, {"7.11.0", true},  {"7.9.20", true},
      {"v7.10.99", true},  {"7.11.1", false}, {"7.11.1-pre.0", false},
      {"7.12.0", false},   {"8.0.0", false},  {"10.9.2\n", false},
      {"11.19.1", false},  {"", true},        {"npm", true},
      {"11", true},        {"12.x", true},    {"99999999999.0.0", true},
      {"1000.0.0", false},
  };
  for (const auto& [version, reads] : cases) {
    EXPECT_EQ(NpmReadsAlwaysAuth(version), reads) << version;
  }
}

struct SetCase {
  const char* name;
  const char* before;
  const char* after;
};

TEST(NpmrcTest, SetReplacesInPlaceAndKeepsEverythingElse) {
  const NpmKeys keys = {{"registry", "R"}, {"//h/:username", "U"}};
  const SetCase cases[] = {
      {"absent file", "", "registry=R\n//h/:username=U\n"},
      {"no final newline", "color=false",
       "color=false\nregistry=R\n"
       "//h/:username=U\n"},
      {"values replaced in place, duplicates dropped, comments kept",
       "; mine\nregistry = https://old/\n# note\n//h/:username=old\n"
       "registry=again\nsave-exact=true\n",
       "; mine\nregistry=R\n# note\n//h/:username=U\nsave-exact=true\n"},
      {"sections untouched; new keys before them",
       "color=false\n\n[team]\nregistry=https://team/\n;end\n",
       "color=false\nregistry=R\n//h/:username=U\n\n[team]\n"
       "registry=https://team/\n;end\n"},
      {"a file that starts with a section", "[s]\nregistry=x\n",
       "registry=R\n//h/:username=U\n[s]\nregistry=x\n"},
      {"lines that are no key survive", "just words\n=odd\n",
       "just words\n=odd\nregistry=R\n//h/:username=U\n"},
  };
  for (const auto& c : cases) {
    const std::string once = SetNpmKeys(c.before, keys);
    EXPECT_EQ(once, c.after) << c.name;
    // A second pass must find the keys the first one wrote and change nothing, otherwise the file
    // would grow with repeated runs.
    EXPECT_EQ(SetNpmKeys(once, keys), once) << c.name << ": not idempotent";
  }
}

// The key of host x stays, since a dropped key has to match in full, host included. The comment
// and the line under [s] stay as well, because the first has no key and the second lies past the
// top part.
TEST(NpmrcTest, DroppedKeysGoFromTheTopPartOnly) {
  const std::string before =
      "always-auth=true\nregistry=https://h/\n//h/:always-auth = true\n"
      "; always-auth=true stays as a comment\n//x/:always-auth=true\n"
      "[s]\nalways-auth=true\n";
  EXPECT_EQ(SetNpmKeys(before, {{"registry", "R"}},
                       {"always-auth", "//h/:always-auth"}),
            "registry=R\n; always-auth=true stays as a comment\n"
            "//x/:always-auth=true\n[s]\nalways-auth=true\n");
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(NpmrcTest, ConfigWritesOwnerOnlyThroughALinkAndTwiceGivesOneEntry) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_STORVIK_NPM_HOST"] = "npm.example";
  // No npm is found on this PATH, so the file gets the always-auth keys, as the expected text at
  // the end does.
  f.environ.values["PATH"] = "/no/npm/here";
  // A dotfile kept elsewhere and linked: the link must survive.
  const std::string target = f.home.path() + "/dotfiles/npmrc";
  ASSERT_EQ(util::WriteFileAtomic(target, "color=false\n", 0644), nullptr);
  ASSERT_EQ(::symlink(target.c_str(), NpmrcPath(f.seams()).c_str()), 0);

  // ConfigNPM is expected to return here without ending the process. The second run uses another
  // token, so the final text shows both that the password was replaced and that no key was
  // doubled.
  EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("one")); }), -1);
  EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("two")); }), -1);
  EXPECT_EQ(f.Out(), "");
  struct stat st;
  // lstat looks at the link itself; a rewrite that put a plain file in the link's place would fail
  // here.
  ASSERT_EQ(::lstat(NpmrcPath(f.seams()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target began as 0644, so this shows the rewrite tightening its mode.
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(util::ReadFile(target).value(),
            SetNpmKeys("color=false\n",
                       StorvikNpmKeys(AliceAuth("two"), "npm.example", true)));
}

struct NpmRunCase {
  const char* name;
  ProcessResult version;
  bool always_auth;
};

TEST(NpmrcTest, TheInstalledNpmChoosesTheKeys) {
  auto answer = [](int status, const char* out, bool timed_out = false) {
    ProcessResult r;
    r.status = status;
    r.out = out;
    r.timed_out = timed_out;
    return r;
  };
  const NpmRunCase cases[] = {
      {"npm 11", answer(0, "11.19.1\n"), false},
      {"npm 6", answer(0, "6.14.18\n"), true},
      {"npm failing", answer(1, ""), true},
      {"npm hanging", answer(-1, "", true), true},
  };
  // The file as an earlier run could have left it, with both always-auth keys: npm 11 must make
  // them go, while the other cases must keep them.
  const std::string earlier =
      "always-auth=true\nregistry=https://npm.example/\n"
      "//npm.example/:always-auth=true\ncolor=false\n";
  for (const auto& c : cases) {
    testing::FakeSeams f;
    testing::FakeProcessRunner runner;
    f.seams().processes = &runner;
    f.environ.values["VELMORA_STORVIK_NPM_HOST"] = "npm.example";
    f.environ.values["PATH"] = "/usr/local/bin:/usr/bin";
    f.files.executables.insert("/usr/bin/npm");
    runner.Expect({"/usr/bin/npm", "--version"}, c.version);
    ASSERT_EQ(util::WriteFileAtomic(NpmrcPath(f.seams()), earlier, 0600),
              nullptr);
    EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("t")); }), -1)
        << c.name;
    // The version is asked for exactly once per command, with a time limit set.
    ASSERT_EQ(runner.ran.size(), 1u);
    EXPECT_GT(runner.ran[0].timeout.count(), 0);
    const std::string text = util::ReadFile(NpmrcPath(f.seams())).value();
    EXPECT_EQ(text.find("always-auth") != std::string::npos, c.always_auth)
        << c.name << ": " << text;
    EXPECT_NE(text.find("color=false\n"), std::string::npos) << c.name;
    EXPECT_NE(text.find("//npm.example/:username=acme.alice\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(NpmrcTest, AFileThatCannotBeReadIsNotReplaced) {
  testing::FakeSeams f;
  // A folder where the file should be: reading fails, and so must the command.
  ASSERT_EQ(util::MakeDirs(NpmrcPath(f.seams()), 0700), nullptr);
  EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("t")); }), 1);
  EXPECT_EQ(f.Out().rfind(kNpmWriteFailed, 0), 0u) << f.Out();
  // A written password starts with a quote and YmVh, the base64 of the "bea" in "bearer:", so this
  // shows that the message does not print the credentials.
  EXPECT_EQ(f.Out().find("\"YmVh"), std::string::npos);
}

}  // namespace
}  // namespace quorin::artifacts

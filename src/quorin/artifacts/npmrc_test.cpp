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
  EXPECT_EQ(StorvikNpmKeys(AliceAuth("tok"), "npm.example"), want);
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
    EXPECT_EQ(SetNpmKeys(once, keys), once) << c.name << ": not idempotent";
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(NpmrcTest, ConfigWritesOwnerOnlyThroughALinkAndTwiceGivesOneEntry) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_STORVIK_NPM_HOST"] = "npm.example";
  // A dotfile kept elsewhere and linked: the link must survive.
  const std::string target = f.home.path() + "/dotfiles/npmrc";
  ASSERT_EQ(util::WriteFileAtomic(target, "color=false\n", 0644), nullptr);
  ASSERT_EQ(::symlink(target.c_str(), NpmrcPath(f.seams()).c_str()), 0);

  EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("one")); }), -1);
  EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("two")); }), -1);
  EXPECT_EQ(f.Out(), "");
  struct stat st;
  ASSERT_EQ(::lstat(NpmrcPath(f.seams()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(util::ReadFile(target).value(),
            SetNpmKeys("color=false\n",
                       StorvikNpmKeys(AliceAuth("two"), "npm.example")));
}

TEST(NpmrcTest, AFileThatCannotBeReadIsNotReplaced) {
  testing::FakeSeams f;
  // A folder where the file should be: reading fails, and so must the command.
  ASSERT_EQ(util::MakeDirs(NpmrcPath(f.seams()), 0700), nullptr);
  EXPECT_EQ(f.RunToExit([&] { ConfigNPM(f.seams(), AliceAuth("t")); }), 1);
  EXPECT_EQ(f.Out().rfind(kNpmWriteFailed, 0), 0u) << f.Out();
  EXPECT_EQ(f.Out().find("\"YmVh"), std::string::npos);
}

}  // namespace
}  // namespace quorin::artifacts

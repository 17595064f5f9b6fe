/*
 * Exercises the login store against real files in a fake home folder, one FakeSeams per scenario.
 * A test writes a store or logs in, runs a store operation, then reads the file again to check the
 * logins, the context and the file mode. Besides plain loading and saving it covers damaged
 * content, writers in parallel processes, a store behind a symbolic link, and a logout that works
 * from an outdated copy.
 */
#include "quorin/login/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::login {
namespace {

// The context must name the login's address for it to count as current. Here that is the bare base
// address, without the team prefix that the prod logins below get.
const char* kOneboxStore = R"({"context":"127.0.0.1:9","auths":[
  {"env":"onebox","team_id":"acme","token":"t","network":{"team_urls":
  {"scheme":"http","base_addr":"127.0.0.1:9"}}}]})";

// Keeps only the permission bits, so results compare directly with values such as 0600. stat
// follows a symbolic link and reports on its target.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(StoreTest, LoadingNarrowsPermissionsAndYieldsTheCurrentLogin) {
  testing::FakeSeams f;
  f.WriteStore(kOneboxStore);
  ::chmod(f.StorePath().c_str(), 0644);
  // Starts from a different environment, so the later "onebox" can only come from loading the
  // login.
  f.seams().env = "dev";
  auto [auth, logged_in] = GetAuthOrAnon(f.seams());
  EXPECT_TRUE(logged_in);
  EXPECT_EQ(auth.TeamId, "acme");
  EXPECT_EQ(f.seams().env, "onebox") << "the terminal acts in the login's env";
  EXPECT_EQ(ModeOf(f.StorePath()), 0600u);
}

TEST(StoreTest, MissingOrDamagedStoreMeansNoLogin) {
  // In order: no file, JSON cut short, a number where the environment's name belongs, and a
  // well-formed store whose context matches no login. All four must look the same to the caller.
  for (const char* text : std::initializer_list<const char*>{
           nullptr, "{", R"({"context":"x","auths":[{"env":1}]})",
           R"({"context":"nobody","auths":[]})"}) {
    testing::FakeSeams f;
    // The anonymous login takes its base address from this setting, so the test fixes it to a
    // known value.
    f.environ.values["VELMORA_PROD_PUBLIC_DOMAIN"] = "public.example";
    if (text) f.WriteStore(text);
    auto [auth, logged_in] = GetAuthOrAnon(f.seams());
    EXPECT_FALSE(logged_in) << (text ? text : "missing");
    EXPECT_EQ(auth.Env.String(), "prod");
    EXPECT_EQ(auth.Network.TeamUrls.Scheme, "https");
    EXPECT_EQ(auth.Network.TeamUrls.BaseAddr, "public.example");
    EXPECT_FALSE(auth.Settings.CollectAnalytics);

    EXPECT_EQ(f.RunToExit([&] { GetAuthOrDie(f.seams()); }), 1);
    EXPECT_EQ(f.Out(), std::string(kAuthRequiredMessage) + "\n");
  }
}

TEST(StoreTest, SetAuthReplacesADamagedStoreOwnerOnly) {
  testing::FakeSeams f;
  f.WriteStore("garbage");
  ::chmod(f.StorePath().c_str(), 0666);
  Auth auth;
  auth.Env = Environment("prod");
  auth.TeamId = "acme";
  auth.Network.TeamUrls = {"https", "velmora.example"};
  ASSERT_EQ(SetAuth(f.seams(), auth), nullptr);
  EXPECT_EQ(ModeOf(f.StorePath()), 0600u);
  auto rc = LoadQuorinrc(f.seams());
  ASSERT_TRUE(rc.ok());
  // The context is derived from the login: team "acme" and base address "velmora.example" give
  // "acme.velmora.example".
  EXPECT_EQ(rc->Context, "acme.velmora.example");
  // Only the store itself is left in its folder: no temporary files.
  int entries = 0;
  for (auto& e :
       std::filesystem::directory_iterator(f.home.path() + "/.velmora")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(StoreTest, DeleteAuthWithoutContextRewritesTheStoreUnchanged) {
  testing::FakeSeams f;
  f.WriteStore(kOneboxStore);
  auto rc = LoadQuorinrc(f.seams());
  ASSERT_TRUE(rc.ok());
  rc->Context.clear();
  const std::string before = EncodeQuorinrc(rc.value());
  ASSERT_EQ(DeleteAuth(f.seams(), rc.value()), nullptr);
  EXPECT_EQ(util::ReadFile(f.StorePath()).value(), before);
}

// A prod login whose address depends on the team alone: "a" gives "a.velmora.example", so
// different teams never collide.
Auth LoginTo(const std::string& team) {
  Auth auth;
  auth.Env = Environment("prod");
  auth.TeamId = team;
  auth.Token = "token-" + team;
  auth.Network.TeamUrls = {"https", "velmora.example"};
  return auth;
}

// Uses processes rather than threads, as parallel command runs would be. Each of the 9 children
// stores 6 logins of its own, "t0r0" to "t8r5", and an update lost between reading and writing
// would leave fewer than 54 teams.
TEST(StoreTest, ParallelLoginsToDifferentTeamsAreAllKept) {
  testing::FakeSeams f;
  constexpr int kRuns = 9, kRounds = 6;
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t pid = ::fork();
    // The child leaves through _exit, so it neither runs the destructor of `f`, which the parent
    // still uses, nor carries on with the rest of the test.
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < kRounds; ++round) {
        ok =
            ok && SetAuth(f.seams(), LoginTo("t" + std::to_string(run) + "r" +
                                             std::to_string(round))) == nullptr;
      }
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto rc = LoadQuorinrc(f.seams());
  ASSERT_TRUE(rc.ok()) << ErrorText(rc.error());
  std::set<std::string> teams;
  for (const Auth& auth : rc->Auths) teams.insert(auth.TeamId);
  EXPECT_EQ(teams.size(), static_cast<size_t>(kRuns * kRounds));
  // Which login is current depends on who wrote last, so only its presence is checked.
  ASSERT_NE(rc->Current(), nullptr);
}

TEST(StoreTest, AStoreBehindALinkIsWrittenWhereTheLinkPoints) {
  for (bool target_exists : {true, false}) {
    testing::FakeSeams f;
    const std::string target = f.home.path() + "/dotfiles/quorinrc.json";
    // In the second round the folder is missing as well as the file, so the link dangles and the
    // write has to create both.
    if (target_exists) {
      std::filesystem::create_directories(f.home.path() + "/dotfiles");
      ASSERT_EQ(util::WriteFileAtomic(target, kOneboxStore, 0600), nullptr);
    }
    std::filesystem::create_directories(f.home.path() + "/.velmora");
    // The relative target is resolved from the link's own folder, .velmora, and so leads to
    // dotfiles beside it.
    std::filesystem::create_symlink("../dotfiles/quorinrc.json", f.StorePath());
    ASSERT_EQ(SetAuth(f.seams(), LoginTo("linked")), nullptr);
    // Renaming a new file over the store path itself would have replaced the link with a plain
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(f.StorePath()));
    auto rc = LoadQuorinrc(f.seams());
    ASSERT_TRUE(rc.ok()) << target_exists;
    // The onebox login already in the target is kept beside the new one; without a target the new
    // login stands alone.
    EXPECT_EQ(rc->Auths.size(), target_exists ? 2u : 1u);
    EXPECT_EQ(rc->Context, "linked.velmora.example");
    EXPECT_EQ(ModeOf(target), 0600u);
  }
}

TEST(StoreTest, LogoutRemovesTheLoginItSawEvenIfAnotherRunSwitched) {
  testing::FakeSeams f;
  ASSERT_EQ(SetAuth(f.seams(), LoginTo("a")), nullptr);
  auto seen = LoadQuorinrc(f.seams());  // "a" is current for this run
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(SetAuth(f.seams(), LoginTo("b")), nullptr);  // another run
  // `seen` still has "a.velmora.example" as its context while the file now has
  // "b.velmora.example". The login to remove comes from `seen`, the list it is removed from comes
  // from the file, so "b" stays but is no longer current.
  ASSERT_EQ(DeleteAuth(f.seams(), seen.value()), nullptr);
  auto rc = LoadQuorinrc(f.seams());
  ASSERT_TRUE(rc.ok());
  ASSERT_EQ(rc->Auths.size(), 1u);
  EXPECT_EQ(rc->Auths[0].TeamId, "b");
  EXPECT_EQ(rc->Context, "");
}

}  // namespace
}  // namespace quorin::login

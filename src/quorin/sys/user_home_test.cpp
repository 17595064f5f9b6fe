// A user's home written by root: what that user planted is never written
// through, and what is written is theirs.

#include "quorin/sys/user_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::sys {
namespace {

namespace fs = std::filesystem;

// Root hands files to a uid no account has, so an owner check cannot pass
// by accident; anyone else can only hand them to themselves.
std::pair<uid_t, gid_t> Owner() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  uid_t uid = 47011;
  while (::getpwuid(uid) != nullptr) ++uid;
  return {uid, static_cast<gid_t>(uid)};
}

struct Stat {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

Stat Of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::string Read(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? text.value() : "<unreadable>";
}

class UserHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_path_ = dir_.path() + "/home";
    fs::create_directory(home_path_);
    victim_ = dir_.path() + "/victim";
    std::ofstream(victim_) << "root's own\n";
    ::chmod(victim_.c_str(), 0600);
    Result<UserHome> home =
        UserHome::Open(home_path_, owner_.first, owner_.second);
    ASSERT_TRUE(home.ok()) << ErrorText(home.error());
    home_ = std::move(home.value());
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ(Read(victim_), "root's own\n");
    const Stat st = Of(victim_);
    EXPECT_EQ(st.mode, 0600u);
    EXPECT_EQ(st.uid, ::geteuid());
  }

  testing::TempDir dir_;
  std::string home_path_;
  std::string victim_;
  std::pair<uid_t, gid_t> owner_ = Owner();
  UserHome home_;
};

TEST_F(UserHomeTest, FoldersAndFilesAreTheUsersWithTheirModes) {
  ::umask(0);  // the mask of the operator's shell does not matter
  ASSERT_EQ(home_.MakeDirs(".jenkins/secrets", 0700), nullptr);
  // A realistic size: a Java key store is some hundred kilobytes.
  const std::string big(300 * 1024, 'k');
  ASSERT_EQ(home_.WriteFile(".jenkins/secrets/master.key", big, 0600), nullptr);
  ::umask(022);
  for (const std::string& path :
       {home_path_ + "/.jenkins", home_path_ + "/.jenkins/secrets"}) {
    const Stat st = Of(path);
    EXPECT_EQ(st.mode, 0700u) << path;
    EXPECT_EQ(st.uid, owner_.first) << path;
    EXPECT_EQ(st.gid, owner_.second) << path;
  }
  const std::string file = home_path_ + "/.jenkins/secrets/master.key";
  const Stat st = Of(file);
  EXPECT_EQ(st.mode, 0600u);
  EXPECT_EQ(st.uid, owner_.first);
  EXPECT_EQ(st.gid, owner_.second);
  EXPECT_EQ(Read(file), big);
  Result<std::string> back = home_.ReadFile(".jenkins/secrets/master.key");
  ASSERT_TRUE(back.ok()) << ErrorText(back.error());
  EXPECT_EQ(back.value(), big);
  // Nothing left beside it.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(home_path_ + "/.jenkins/secrets"),
                    fs::directory_iterator()),
      1);
}

TEST_F(UserHomeTest, AnExistingFolderOfRootsBecomesTheUsers) {
  fs::create_directory(home_path_ + "/.ssh");
  ::chmod((home_path_ + "/.ssh").c_str(), 0755);
  ASSERT_EQ(home_.MakeDirs(".ssh", 0700), nullptr);
  const Stat st = Of(home_path_ + "/.ssh");
  EXPECT_EQ(st.mode, 0700u);
  EXPECT_EQ(st.uid, owner_.first);
}

TEST_F(UserHomeTest, PlantedLinksAreRefusedNamingThePathAndNotFollowed) {
  struct Case {
    std::string name;
    std::string link;    // planted, relative to the home
    std::string target;  // where it points
    std::string write;   // what is then written
  };
  const std::string outside = dir_.path() + "/outside";
  fs::create_directory(outside);
  const std::vector<Case> cases = {
      {"file", ".jenkins/credentials.xml", victim_, ".jenkins/credentials.xml"},
      {"folder", ".docker", outside, ".docker/config.json"},
      {"inner folder", ".jenkins/secrets", outside,
       ".jenkins/secrets/master.key"},
      {"dangling", ".ssh/id_rsa", dir_.path() + "/created", ".ssh/id_rsa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_path_);
    fs::create_directory(home_path_);
    Result<UserHome> opened =
        UserHome::Open(home_path_, owner_.first, owner_.second);
    ASSERT_TRUE(opened.ok());
    UserHome home = std::move(opened.value());
    const std::string parent = fs::path(c.link).parent_path().string();
    if (!parent.empty()) fs::create_directories(home_path_ + "/" + parent);
    fs::create_symlink(c.target, home_path_ + "/" + c.link);
    const std::string folder = fs::path(c.write).parent_path().string();
    Error err = home.MakeDirs(folder, 0700);
    if (!err) err = home.WriteFile(c.write, "planted?", 0600);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(ErrorText(err).find(home_path_ + "/" + c.link), std::string::npos)
        << ErrorText(err);
    EXPECT_TRUE(fs::is_symlink(home_path_ + "/" + c.link));
    ExpectVictimUntouched();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir_.path() + "/created"));
    EXPECT_FALSE(home.ReadFile(c.write).ok());
  }
}

TEST_F(UserHomeTest, AHardLinkIsReplacedNotWrittenThrough) {
  ASSERT_EQ(home_.MakeDirs(".docker", 0700), nullptr);
  const std::string planted = home_path_ + "/.docker/config.json";
  if (::link(victim_.c_str(), planted.c_str()) != 0) {
    GTEST_SKIP() << "hard links are not allowed here";
  }
  // Reading it would read the other file.
  EXPECT_FALSE(home_.ReadFile(".docker/config.json").ok());
  ASSERT_EQ(home_.WriteFile(".docker/config.json", "{}", 0600), nullptr);
  ExpectVictimUntouched();
  EXPECT_EQ(Read(planted), "{}");
  EXPECT_EQ(Of(planted).uid, owner_.first);
}

TEST(UserHomeOpenTest, AHomeThatIsALinkIsRefused) {
  testing::TempDir dir;
  fs::create_directory(dir.path() + "/real");
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/home");
  Result<UserHome> home = UserHome::Open(dir.path() + "/home", 0, 0);
  ASSERT_FALSE(home.ok());
  EXPECT_NE(ErrorText(home.error()).find(dir.path() + "/home"),
            std::string::npos);
}

TEST_F(UserHomeTest, PathsLeavingTheHomeAreRefused) {
  for (const char* bad :
       {"", "/etc/passwd", "../victim", "a/../../x", "a//b", "./a"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(home_.WriteFile(bad, "x", 0600), nullptr);
    EXPECT_NE(home_.MakeDirs(bad, 0700), nullptr);
  }
  ExpectVictimUntouched();
}

}  // namespace
}  // namespace quorin::sys

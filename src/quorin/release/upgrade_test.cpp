#include "quorin/release/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::release {
namespace {

const char* kLogin =
    R"({"context":"acme.velmora.example","auths":[{"env":"prod",
  "team_id":"acme","settings":{"time_zone":"UTC","time_format":"H:i","date_format":"Y-m-d"},
  "network":{"team_urls":{"scheme":"https","base_addr":"velmora.example"}}}]})";

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() + "/quorin";
    ASSERT_EQ(util::WriteFileAtomic(exe_, "old", 0755), nullptr);
    f_.WriteStore(kLogin);
    f_.environ.values["VELMORA_RELEASE_STORAGE_URL"] = "http://127.0.0.1:9";
    f_.environ.values["VELMORA_RELEASE_CDN_URL"] = "http://127.0.0.1:9";
  }
  std::string Exe() { return util::ReadFile(exe_).value(); }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void ExpectRelease(const std::string& body, const std::string& digest) {
    f_.http.Expect(
        nullptr,
        {nullptr, 200,
         R"({"0.12.0":{"release_date":1483625220,"changesets":["a","b"]}})"});
    f_.http.Expect(
        [](const HttpRequest& r) {
          EXPECT_NE(r.url.find("/binaries/quorin/0.12.0/quorin-"),
                    std::string::npos)
              << r.url;
        },
        {nullptr, 200, body});
    f_.http.Expect(
        [](const HttpRequest& r) {
          EXPECT_EQ(r.url.substr(r.url.size() - 7), ".sha256");
        },
        {nullptr, 200, digest});
  }

  testing::TempDir dir_;
  testing::FakeSeams f_;
  std::string exe_;
};

TEST_F(UpgradeTest, VerifiedDownloadReplacesTheExecutable) {
  ExpectRelease("new", Sha256Hex("new") + "  quorin-linux-amd64\n");
  Upgrade(f_.seams(), exe_);
  EXPECT_EQ(Exe(), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"quorin"});
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(
      f_.Out().rfind(
          "Upgrading to version 0.12.0\nThis was released on 14:07 2017-01-05\n"
          "Important changes in this version are: a\nb\nDownloading ",
          0),
      0u)
      << f_.Out();
}

TEST_F(UpgradeTest, DigestMismatchInstallsNothing) {
  ExpectRelease("tampered", Sha256Hex("new"));
  Upgrade(f_.seams(), exe_);
  EXPECT_EQ(Exe(), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"quorin"});
  EXPECT_NE(f_.Out().find("does not match the release's SHA-256 digest"),
            std::string::npos);
}

TEST_F(UpgradeTest, AFailedDownloadEndsInRed) {
  f_.http.Expect(nullptr, {nullptr, 200, R"({"0.12.0":{}})"});
  f_.http.Expect(nullptr, {nullptr, 404, "missing"});
  EXPECT_EQ(f_.RunToExit([&] { Upgrade(f_.seams(), exe_); }), 1);
  EXPECT_EQ(Exe(), "old");
}

TEST_F(UpgradeTest, AlreadyLatest) {
  f_.http.Expect(nullptr, {nullptr, 200, R"({"0.11.0":{}})"});
  Upgrade(f_.seams(), exe_);
  EXPECT_EQ(
      f_.Out(),
      "Looks like you are already using the latest version. Happy coding!\n");
}

TEST_F(UpgradeTest, FailedFinalRenameKeepsTheOldExecutable) {
  int renames = 0;
  Error err = ReplaceExecutable(
      exe_, "new", [&](const std::string& a, const std::string& b) {
        if (++renames == 2) {
          errno = EXDEV;
          return -1;
        }
        return std::rename(a.c_str(), b.c_str());
      });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Exe(), "old");
  EXPECT_EQ(renames, 3) << "moved away, failed, moved back";
}

TEST(DigestFileTest, Forms) {
  const std::string hex(64, 'a');
  EXPECT_EQ(ParseDigestFile(hex).value(), hex);
  EXPECT_EQ(ParseDigestFile(std::string(64, 'A') + "  quorin\n").value(), hex);
  EXPECT_FALSE(ParseDigestFile("").ok());
  EXPECT_FALSE(ParseDigestFile(std::string(63, 'a')).ok());
  EXPECT_FALSE(ParseDigestFile(std::string(64, 'g')).ok());
}

}  // namespace
}  // namespace quorin::release

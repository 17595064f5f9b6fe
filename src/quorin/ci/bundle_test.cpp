/*
 * Checks archive addresses, SHA-1 digests, downloads and tar listings, with HTTP answered by
 * scripted responses and the archives built by the host's own tar program. The download tests
 * share a fixture whose body and checksum agree; the failing cases then change the body, the
 * checksum or the status and look at both the returned error and what is left on disk. The tar
 * tests feed archive bytes to ListTarGz and, where paths matter, hand its members on to
 * CheckMembers. Listing and refusing stay separate: an archive with a climbing path must still
 * list without error.
 */
#include "quorin/ci/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives the empty string, so a missing archive shows up as a failed comparison
// with the expected content.
std::string Read(const std::string& path) {
  Result<std::string> text = util::ReadFile(path);
  return text.ok() ? text.value() : "";
}

// A gzip'd tar made by GNU tar in `dir` from `args`.
std::string Tar(const std::string& dir, std::vector<std::string> args) {
  // -C makes relative names in args resolve against dir. -czf takes the next word as the archive
  // path, so nothing may come between the two.
  std::vector<std::string> argv{"tar", "-C", dir, "-czf", dir + "/out.tgz"};
  argv.insert(argv.end(), args.begin(), args.end());
  sys::SpawnProcessRunner runner;
  ProcessResult r = runner.Run({argv, "", ""});
  // EXPECT and not ASSERT: a fatal assertion returns void, which a function returning a string
  // cannot do.
  EXPECT_TRUE(r.ok()) << r.err;
  return Read(dir + "/out.tgz");
}

TEST(Bundle, ArchiveUrlsOnTheCdnOrTheDevelopmentBucket) {
  testing::FakeSeams f;
  // This root ends in a slash and the bucket's does not; the expected addresses have a single
  // slash before the name either way.
  f.environ.values["VELMORA_CI_RELEASE_CDN_URL"] = "https://cdn.test/binaries/";
  f.environ.values["VELMORA_CI_DEV_BUCKET_URL"] = "https://bucket.test/dev";
  const Environ& e = *f.seams().environ;
  EXPECT_EQ(ArchiveURL(e, "prod", "ci-salt", "0.4.0", "ci-salt.tar.gz"),
            "https://cdn.test/binaries/ci-salt/0.4.0/ci-salt.tar.gz");
  // onebox is not one of the three development environments, so it falls to the CDN just as prod
  // does.
  EXPECT_EQ(ArchiveURL(e, "onebox", "ci-salt", "0.4.0", "ci-salt.tar.gz"),
            "https://cdn.test/binaries/ci-salt/0.4.0/ci-salt.tar.gz");
  for (const char* env : {"qa", "dev", "boxdev"}) {
    EXPECT_EQ(ArchiveURL(e, env, "jenkins-server", "2.46.2-vl",
                         "jenkins-server.tar.gz"),
              "https://bucket.test/dev/jenkins-server/2.46.2-vl/"
              "jenkins-server.tar.gz");
  }
}

TEST(Bundle, Sha1MatchesTheKnownDigests) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1 << 20 is 1,048,576 bytes, the number the download's closing message must print.
    body_.resize(1 << 20);
    for (size_t i = 0; i < body_.size(); ++i) {
      // The cast keeps the low byte: i = 0 gives 0 and i = 1 gives 7919 >> 3 = 989, stored as 221.
      // The zero bytes would expose code that treats the body as a C string.
      body_[i] = static_cast<char>((i * 7919) >> 3);
    }
    app_ = {"ci-salt.tar.gz", "https://cdn.test/ci-salt/0.4.0/ci-salt.tar.gz",
            Sha1Hex(body_)};
  }
  void ExpectGet(const std::string& body) {
    HttpResponse r;
    r.status = 200;
    r.body = body;
    f_.http.Expect(
        [this](const HttpRequest& req) {
          EXPECT_EQ(req.url, app_.URL);
          EXPECT_GT(req.connect_timeout.count(), 0);
        },
        r);
  }
  std::string Target() const { return dir_.path() + "/" + app_.Name; }

  testing::FakeSeams f_;
  testing::TempDir dir_;
  std::string body_;
  Application app_;
};

TEST_F(DownloadTest, OneMegabyteArchiveIsFetchedOnceAndKept) {
  ExpectGet(body_);
  ASSERT_EQ(Download(f_.seams(), app_, dir_.path()), nullptr);
  EXPECT_EQ(Read(Target()), body_);
  EXPECT_TRUE(f_.Printed("Downloading " + app_.URL + "  to " + Target()))
      << f_.Out();
  EXPECT_TRUE(f_.Printed("1048576 bytes downloaded.")) << f_.Out();
  // Present with the right digest: no second request.
  ASSERT_EQ(Download(f_.seams(), app_, dir_.path()), nullptr);
  EXPECT_EQ(f_.http.sent.size(), 1u);
}

TEST_F(DownloadTest, TamperedOrUncheckedArchiveIsRemovedAndNamed) {
  std::string tampered = body_;
  // One flipped bit leaves the length at 1,048,576, so only the digest can tell the two bodies
  // apart.
  tampered[500000] ^= 1;
  ExpectGet(tampered);
  Error err = Download(f_.seams(), app_, dir_.path());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("ci-salt.tar.gz"), std::string::npos);
  EXPECT_NE(ErrorText(err).find(app_.Checksum), std::string::npos);
  EXPECT_FALSE(fs::exists(Target()));

  // A stale file with a wrong digest is fetched again.
  std::ofstream(Target()) << "stale";
  // With no checksum to compare, even the unaltered body must end in an error, and neither the
  // stale file nor the download may stay at the target.
  app_.Checksum = "";
  ExpectGet(body_);
  err = Download(f_.seams(), app_, dir_.path());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("none is set"), std::string::npos);
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(DownloadTest, HttpFailuresNameTheAddress) {
  HttpResponse missing;
  missing.status = 404;
  f_.http.Expect([](const HttpRequest&) {}, missing);
  Error err = Download(f_.seams(), app_, dir_.path());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find(app_.URL), std::string::npos);
  EXPECT_NE(ErrorText(err).find("404"), std::string::npos);
  EXPECT_FALSE(fs::exists(Target()));
}

TEST(TarMembers, TwoThousandFilesWithLongNamesAreListed) {
  testing::TempDir dir;
  // salt/, 120 letters and /state0.sls make 136 characters, more than the 100-byte name field of a
  // tar header. tar then writes an extra long-name record, which must supply the next member's
  // name without counting as a member.
  const std::string deep = std::string(120, 'd');
  fs::create_directories(dir.path() + "/salt/" + deep);
  for (int i = 0; i < 2000; ++i) {
    std::ofstream(dir.path() + "/salt/" + deep + "/state" + std::to_string(i) +
                  ".sls")
        << "id: " << i << "\n";
  }
  fs::create_symlink("state1.sls", dir.path() + "/salt/" + deep + "/alias");
  Result<std::vector<TarMember>> members = ListTarGz(Tar(dir.path(), {"salt"}));
  ASSERT_TRUE(members.ok()) << ErrorText(members.error());
  EXPECT_EQ(members->size(), 2003u);  // 2 folders, 2,000 files, 1 link
  size_t files = 0;
  for (const TarMember& m : members.value()) {
    files += m.type == '0';
    if (m.type == '2') {
      EXPECT_EQ(m.linkname, "state1.sls");
    }
  }
  EXPECT_EQ(files, 2000u);
  EXPECT_EQ(CheckMembers(members.value()), nullptr);
}

TEST(TarMembers, ClimbingAbsoluteAndLinkingMembersAreRefused) {
  testing::TempDir dir;
  fs::create_directories(dir.path() + "/in/sub");
  std::ofstream(dir.path() + "/in/sub/f") << "x";
  std::ofstream(dir.path() + "/top") << "y";
  fs::create_symlink("/etc", dir.path() + "/in/etc-link");
  fs::create_symlink("../../top", dir.path() + "/in/up-link");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string refused;
  };
  // -P keeps tar from stripping the leading slash or the part up to the last "..", which would
  // make the first two archives harmless. Symbolic link targets are stored as they are, so the
  // link cases need no option.
  const std::vector<Case> cases = {
      {"climbing", {"-P", "in/sub/../../top"}, "in/sub/../../top"},
      {"absolute", {"-P", dir.path() + "/top"}, dir.path() + "/top"},
      {"absolute link", {"in/etc-link"}, "links to \"/etc\""},
      {"climbing link", {"in/up-link"}, "links to \"../../top\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<TarMember>> members = ListTarGz(Tar(dir.path(), c.args));
    ASSERT_TRUE(members.ok()) << ErrorText(members.error());
    Error err = CheckMembers(members.value());
    ASSERT_NE(err, nullptr);
    EXPECT_NE(ErrorText(err).find(c.refused), std::string::npos)
        << ErrorText(err);
  }
}

TEST(TarMembers, DamagedArchivesAreErrors) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/f") << std::string(5000, 'z');
  const std::string good = Tar(dir.path(), {"f"});
  // Shows that the intact bytes parse, so the failures below come from the damage.
  ASSERT_TRUE(ListTarGz(good).ok());
  EXPECT_FALSE(ListTarGz("").ok());
  EXPECT_FALSE(ListTarGz("not gzip at all").ok());
  EXPECT_FALSE(ListTarGz(good.substr(0, good.size() / 2)).ok());
}

}  // namespace
}  // namespace quorin::ci

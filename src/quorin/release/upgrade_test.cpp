/*
 * Runs the upgrade against real files in a temporary folder and checks both the printed text and
 * what is left on disk. UpgradeTest answers requests from a scripted fake, while
 * UpgradeDownloadTest adds an HTTP server on loopback and the curl transport, for behaviour that
 * depends on when progress callbacks arrive. The installed file starts out as "old", so its
 * content shows whether a replacement took place. Failing runs go through RunToExit, which gives
 * the exit status.
 */
#include "quorin/release/upgrade.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "quorin/sys/curl_transport.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::release {
namespace {

// The login fixes the time zone and the date and time formats, so the printed release date is the
// same on every machine; "prod" selects the production store.
const char* kLogin =
    R"({"context":"acme.velmora.example","auths":[{"env":"prod",
  "team_id":"acme","settings":{"time_zone":"UTC","time_format":"H:i","date_format":"Y-m-d"},
  "network":{"team_urls":{"scheme":"https","base_addr":"velmora.example"}}}]})";

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() + "/quorin";
    // Written with mode 0755, as an installed executable would be.
    ASSERT_EQ(util::WriteFileAtomic(exe_, "old", 0755), nullptr);
    f_.WriteStore(kLogin);
    // The fake transport answers in the tests that keep it, so these addresses only serve to build
    // URLs.
    f_.environ.values["VELMORA_RELEASE_STORAGE_URL"] = "http://127.0.0.1:9";
    f_.environ.values["VELMORA_RELEASE_CDN_URL"] = "http://127.0.0.1:9";
  }
  std::string Exe() { return util::ReadFile(exe_).value(); }
  // Lists hidden names as well, so a leftover ".quorin.new" or ".quorin.old" shows up. Sorted
  // because directory iteration has no fixed order.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Queues the three answers in the order Upgrade asks for them: the index, the executable, its
  // digest. The body and digest are separate so that a test can make them disagree.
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
          // 7 is the length of ".sha256".
          EXPECT_EQ(r.url.substr(r.url.size() - 7), ".sha256");
        },
        {nullptr, 200, digest});
  }

  testing::TempDir dir_;
  testing::FakeSeams f_;
  std::string exe_;
};

TEST_F(UpgradeTest, VerifiedDownloadReplacesTheExecutable) {
  // The digest in its longer form, followed by two spaces and a file name, which ParseDigestFile
  // must cut off.
  ExpectRelease("new", Sha256Hex("new") + "  quorin-linux-amd64\n");
  Upgrade(f_.seams(), exe_);
  EXPECT_EQ(Exe(), "new");
  // Neither side file of the install nor the probe may remain.
  EXPECT_EQ(Entries(), std::vector<std::string>{"quorin"});
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // 1483625220 is 14:07 UTC on 2017-01-05, printed with the login's "H:i" and "Y-m-d" formats. The
  // changesets are joined by newlines, so "b" starts a line of its own.
  EXPECT_EQ(
      f_.Out().rfind(
          "Upgrading to version 0.12.0\nThis was released on 14:07 2017-01-05\n"
          "Important changes in this version are: a\nb\nDownloading ",
          0),
      0u)
      << f_.Out();
}

TEST_F(UpgradeTest, DigestMismatchInstallsNothing) {
  // The digest belongs to "new" while the body is "tampered": the digest is well formed, so the
  // comparison itself has to refuse it.
  ExpectRelease("tampered", Sha256Hex("new"));
  EXPECT_EQ(f_.RunToExit([&] { Upgrade(f_.seams(), exe_); }), 1);
  EXPECT_EQ(Exe(), "old");
  // The folder is as before: the probe removed its file and the install never began.
  EXPECT_EQ(Entries(), std::vector<std::string>{"quorin"});
  EXPECT_NE(f_.Out().find("does not match the release's SHA-256 digest"),
            std::string::npos);
}

TEST_F(UpgradeTest, AFailedDownloadEndsInRed) {
  f_.http.Expect(nullptr, {nullptr, 200, R"({"0.12.0":{}})"});
  // No third answer is queued, because a failed download must end the run before the digest is
  // requested.
  f_.http.Expect(nullptr, {nullptr, 404, "missing"});
  EXPECT_EQ(f_.RunToExit([&] { Upgrade(f_.seams(), exe_); }), 1);
  EXPECT_EQ(Exe(), "old");
}

// A release store on loopback serving a 1 MB executable (or a 404), fetched
// through the real transport so the progress callbacks come as libcurl makes
// them: first before the answer's headers, then as the body arrives.
class UpgradeDownloadTest : public UpgradeTest {
 protected:
  // The base SetUp runs first, since it writes the executable and the login; the addresses and
  // transport it leaves are then replaced.
  void SetUp() override {
    UpgradeTest::SetUp();
    server_.Get("/velmora-cdn/binaries/quorin/versions.json",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(R"({"0.12.0":{"release_date":1}})",
                                  "application/json");
                });
    // One pattern catches both the executable and its digest, whatever system and processor the
    // build names; the suffix of the path tells them apart.
    server_.Get(
        R"(/binaries/quorin/0\.12\.0/.*)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (missing_) {
            res.status = 404;
            res.set_content("<html>no such release</html>", "text/html");
          } else if (req.path.size() > 7 &&
                     req.path.substr(req.path.size() - 7) == ".sha256") {
            // Computed from the same bytes that are served, so verification succeeds.
            res.set_content(Sha256Hex(binary_), "text/plain");
          } else {
            res.set_content(binary_, "application/octet-stream");
          }
        });
    // Binding before the thread starts makes the port known here, and letting the system choose it
    // avoids clashes with other processes.
    const int port = server_.bind_to_any_port("127.0.0.1");
    // The wait that follows keeps the test from sending requests, and TearDown from calling stop,
    // before the server is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    f_.environ.values["VELMORA_RELEASE_STORAGE_URL"] = base;
    f_.environ.values["VELMORA_RELEASE_CDN_URL"] = base;
    // From here requests go over the network stack, and answers queued on the fake are not used.
    // http_ is a member, so it outlives each call made through the seams.
    f_.seams().http = &http_;
  }
  // stop makes the listening call return, without which join would wait forever; a thread
  // destroyed while still joinable would terminate the program.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  // The text printed after the "Downloading" line.
  std::string AfterDownloading() const {
    const std::string out = f_.Out();
    const size_t at = out.find("Downloading ");
    // Skips the rest of the "Downloading" line with its newline; what remains is the progress
    // drawing and any error.
    return at == std::string::npos ? "" : out.substr(out.find('\n', at) + 1);
  }

  // Exactly 1000000 bytes, so that the size is shown as a plain "1 MB".
  std::string binary_ = std::string(1000000, '\x7f');
  bool missing_ = false;
  httplib::Server server_;
  std::thread thread_;
  sys::CurlTransport http_;
};

TEST_F(UpgradeDownloadTest, ProgressIsDrawnOnlyOnceTheLengthIsKnown) {
  Upgrade(f_.seams(), exe_);
  EXPECT_EQ(Exe(), binary_);
  const std::string progress = AfterDownloading();
  // libcurl may report progress before it knows the length, with a declared total of 0; such a
  // call must not be drawn.
  EXPECT_EQ(progress.find("0 B/0 B"), std::string::npos) << progress;
  EXPECT_EQ(progress.find("/0 B"), std::string::npos) << progress;
  // Drawings end in "\r"; the last is the full bar, then the newline.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.substr(progress.size() - 2), "\r\n") << progress;
  // The text ends in "\r\n", so the search starts just before that last "\r" to find the one
  // ending the previous drawing. In "A\rB\r\n", of size 5, it starts at index 2, finds index 1,
  // and the last drawing begins at 2 with "B".
  const size_t last = progress.rfind('\r', progress.size() - 3);
  const std::string final_drawing =
      progress.substr(last == std::string::npos ? 0 : last + 1);
  // All 48 columns are filled and both sizes agree, even if the last callback came too soon after
  // another to be drawn.
  EXPECT_EQ(final_drawing.rfind("[" + std::string(48, '=') + "] 1 MB/1 MB", 0),
            0u)
      << progress;
}

TEST_F(UpgradeDownloadTest, ANotFoundDownloadPrintsItsErrorOnANewLine) {
  // Set before the first request, so the executable's address answers 404 while the index is still
  // served.
  missing_ = true;
  EXPECT_EQ(f_.RunToExit([&] { Upgrade(f_.seams(), exe_); }), 1);
  EXPECT_EQ(Exe(), "old");
  const std::string after = AfterDownloading();
  const size_t error = after.find("download failed: HTTP status 404\n");
  ASSERT_NE(error, std::string::npos) << after;
  // Either no progress was drawn and the error comes first, or the drawn line was ended before it.
  // Without that newline the message would overwrite the bar.
  EXPECT_TRUE(error == 0 || after[error - 1] == '\n') << after;
  EXPECT_EQ(after.find("0 B/0 B"), std::string::npos) << after;
}

// An executable the user cannot replace is found out before 20 MB are
// fetched, and the run fails.
TEST_F(UpgradeTest, AnUnwritableFolderStopsBeforeTheDownload) {
  const std::string file = dir_.path() + "/not-a-folder";
  ASSERT_EQ(util::WriteFileAtomic(file, "x", 0644), nullptr);
  // One folder does not exist and the other is a regular file. Opening the probe fails in both for
  // root as well, which a folder without write permission would not ensure.
  const std::string places[] = {dir_.path() + "/gone/quorin", file + "/quorin"};
  for (const std::string& place : places) {
    // Fresh seams for each place, so that the output and the queued answers of one round do not
    // leak into the next.
    testing::FakeSeams f;
    f.WriteStore(kLogin);
    f.environ.values["VELMORA_RELEASE_STORAGE_URL"] = "http://127.0.0.1:9";
    f.environ.values["VELMORA_RELEASE_CDN_URL"] = "http://127.0.0.1:9";
    // Only the release index is asked for.
    f.http.Expect(nullptr, {nullptr, 200, R"({"0.12.0":{}})"});
    EXPECT_EQ(f.RunToExit([&] { Upgrade(f.seams(), place); }), 1) << place;
    EXPECT_EQ(f.Out().find("Downloading"), std::string::npos) << f.Out();
    // The full path in the message shows that the probe failed and not a later step.
    EXPECT_NE(f.Out().find("cannot write to the folder of " + place),
              std::string::npos)
        << f.Out();
    EXPECT_NE(f.Out().find("Run quorin upgrade as a user who may change"),
              std::string::npos)
        << f.Out();
  }
  EXPECT_EQ(Exe(), "old");
}

TEST_F(UpgradeTest, AFailedInstallFails) {
  // All three answers are needed, as the failure comes only after the download was verified.
  ExpectRelease("new", Sha256Hex("new"));
  // The probe passes; the install's rename of the executable then fails
  // because it is gone.
  ASSERT_EQ(::unlink(exe_.c_str()), 0);
  EXPECT_EQ(f_.RunToExit([&] { Upgrade(f_.seams(), exe_); }), 1) << f_.Out();
  // Names the executable and not the ".new" file, so it was the first rename that failed.
  EXPECT_NE(f_.Out().find("rename " + exe_), std::string::npos) << f_.Out();
}

TEST_F(UpgradeTest, AlreadyLatest) {
  // The index lists just the running build's version, which is not newer; Upgrade then returns
  // normally and asks for nothing else.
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
        // The first rename moves the old file away and the second puts the new one in place.
        // Failing only the second leaves the third, the rollback, to the real rename.
        if (++renames == 2) {
          // Set by hand, as a failing rename would, because ReplaceExecutable builds its message
          // from errno.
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
  // Uppercase digits are accepted and come back in lowercase.
  EXPECT_EQ(ParseDigestFile(std::string(64, 'A') + "  quorin\n").value(), hex);
  EXPECT_FALSE(ParseDigestFile("").ok());
  // One character short, though each is a valid digit; the next case has the right length but "g"
  // is no hexadecimal digit.
  EXPECT_FALSE(ParseDigestFile(std::string(63, 'a')).ok());
  EXPECT_FALSE(ParseDigestFile(std::string(64, 'g')).ok());
}

}  // namespace
}  // namespace quorin::release

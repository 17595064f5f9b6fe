/*
 * Pins down how versions are ordered, how the release index is read, which addresses are built
 * from the settings, and what the user sees before a command and while a file downloads. The pure
 * functions are called directly; the code that talks to a store or a clock runs on a FakeSeams,
 * where http.Expect supplies the answers to the requests and Out() holds what was printed. The
 * unusable-index cases send the same body through both UpgradeNudge and Upgrade, because the two
 * share latestVersion but must treat its error differently.
 */
#include <gtest/gtest.h>

#include "quorin/release/progress.h"
#include "quorin/release/release_store.h"
#include "quorin/release/upgrade.h"
#include "quorin/release/version_order.h"
#include "support/fake_seams.h"

namespace quorin::release {
namespace {

// Yields 99 when either text does not parse, a value no row of the table wants, so the row fails
// too and an empty optional is never dereferenced.
int Compare(const char* a, const char* b) {
  auto x = ParseVersion(a);
  auto y = ParseVersion(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return x && y ? CompareVersions(*x, *y) : 99;
}

TEST(VersionOrderTest, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric parts compare as numbers: alpha.2 comes before alpha.10, although as text "2" sorts
  // after "1". A purely numeric pre-release part ranks below a word, a pre-release ranks below its
  // release, and build data after "+" does not count.
  const Case cases[] = {
      {"0.11", "0.11.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {"0.12.0", "0.11.0", 1},
      {"0.9.0", "0.11.0", -1},
      {"1.0.0", "0.12.0", 1},
      {"0.12.0-beta1", "0.12.0", -1},
      {"0.12.0-beta1", "0.11.0", 1},
      {"0.12.0beta2", "0.12.0-beta1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped pair must give the negated result, which catches a comparison that is right in
    // one direction only; equal rows stay 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // Texts that must not parse: nothing at all, a prefix without a number, a word, an empty or
  // non-numeric part, an empty pre-release or build part, and a character not allowed in a
  // pre-release.
  for (const char* bad :
       {"", "v", "latest", "1..2", "1.2-", "1.2.x", "1.0+", "1.0.0-b@d"}) {
    EXPECT_FALSE(ParseVersion(bad).has_value()) << bad;
  }
}

TEST(ReleaseIndexTest, NewestAfterTheRunningBuild) {
  // 0.9.0 is older and 0.11.0 equals the running build, so both are skipped; the beta of 0.12.0
  // still ranks above 0.11.0 and brings its date and changesets along.
  auto latest = NewestRelease(
      R"({"0.9.0":{"release_date":1},"0.11.0":{},"0.12.0-beta1":{"release_date":1500000000,
          "changesets":["faster","safer"]}})",
      "0.11.0");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->version, "0.12.0-beta1");
  EXPECT_EQ(latest->info.ReleaseDate, 1500000000);
  EXPECT_EQ(latest->info.Changesets,
            (std::vector<std::string>{"faster", "safer"}));

  // "0.11" equals "0.11.0", and only a strictly greater version replaces the running one, so the
  // result stays empty.
  EXPECT_EQ(NewestRelease(R"({"0.11":{}})", "0.11.0")->version, "");
  // The highest version must win whichever way round the index lists the keys.
  EXPECT_EQ(NewestRelease(R"({"1.0.0":{},"0.12.0":{}})", "0.11.0")->version,
            "1.0.0");
  EXPECT_EQ(NewestRelease(R"({"0.12.0":{},"1.0.0":{}})", "0.11.0")->version,
            "1.0.0");
  EXPECT_FALSE(NewestRelease("<html>", "0.11.0").ok());
  // One key that is no version spoils the whole index, even beside a usable newer release.
  EXPECT_FALSE(NewestRelease(R"({"0.12.0":{},"next":{}})", "0.11.0").ok());
}

TEST(ReleaseLocationsTest, StoreFollowsTheEnvironment) {
  testing::MapEnviron environ;
  // The trailing slash is deliberate: it must be stripped before "/velmora-cdn" is appended, or
  // the address would hold "//".
  environ.values["VELMORA_RELEASE_STORAGE_URL"] = "https://storage.test/";
  environ.values["VELMORA_RELEASE_CDN_URL"] = "https://cdn.test";
  using login::Environment;
  EXPECT_EQ(IndexURL(environ, Environment("prod")),
            "https://storage.test/velmora-cdn/binaries/quorin/versions.json");
  EXPECT_EQ(IndexURL(environ, Environment("boxdev")),
            "https://storage.test/velmora-dev/binaries/quorin/versions.json");
  EXPECT_EQ(
      ExecutableURL(environ, Environment("prod"), "0.12.0", "windows", "386"),
      "https://cdn.test/binaries/quorin/0.12.0/quorin-windows-386.exe");
  // An environment other than "dev" and "boxdev" counts as production, and only Windows files get
  // the ".exe" suffix.
  EXPECT_EQ(
      ExecutableURL(environ, Environment("onebox"), "0.12.0", "linux", "amd64"),
      "https://cdn.test/binaries/quorin/0.12.0/quorin-linux-amd64");
  // One missing half discards the other as well: with no system given, "amd64" is dropped and the
  // pair becomes windows and 386.
  EXPECT_EQ(ExecutableURL(environ, Environment("dev"), "0.12.0", "", "amd64"),
            "https://storage.test/velmora-dev/binaries/quorin/0.12.0/"
            "quorin-windows-386.exe");
}

TEST(UpgradeNudgeTest, TwoLinesForANewerReleaseNothingWhenUnreachable) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_RELEASE_STORAGE_URL"] = "http://127.0.0.1:9";
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(
            r.url,
            "http://127.0.0.1:9/velmora-cdn/binaries/quorin/versions.json");
        EXPECT_GT(r.timeout.count(), 0) << "the check is bounded";
      },
      {nullptr, 200, R"({"0.12.0":{}})"});
  UpgradeNudge(f.seams());
  // The space before ")" is expected: the printer puts one between the pieces it is given, and ")"
  // is a piece of its own.
  EXPECT_EQ(f.Out(),
            "Update available: 0.12.0 (current: 0.11.0 )\nRun \"quorin "
            "upgrade\" to update\n");

  testing::FakeSeams g;
  // With a transport error the status and body are not looked at; the result is an empty release,
  // hence no output.
  g.http.Expect(nullptr, {MakeError("timed out"), 0, ""});
  UpgradeNudge(g.seams());
  EXPECT_EQ(g.Out(), "");

  testing::FakeSeams nf;
  nf.http.Expect(nullptr, {nullptr, 404, "<html>Not Found</html>"});
  UpgradeNudge(nf.seams());
  EXPECT_EQ(nf.Out(), "");
}

// An answer that is no usable index (a portal's page, a CDN error page, a
// key that is no version) does not stop the command: it counts as no newer
// release before each command, and `upgrade` reports it with the index's
// address and the reason.
TEST(UpgradeNudgeTest, AnUnusableIndexIsNoNewerReleaseAndUpgradeNamesIt) {
  const char* bodies[] = {"<html><body>Maintenance</body></html>",
                          "[1,2]",
                          R"({"v2":{},"latest":{}})",
                          R"({"0.12.0":{"release_date":"soon"}})",
                          R"({"0.12.0":{"release_date":1.7e51}})",
                          R"({"0.12.0":{"release_date":18446744073709551615}})",
                          R"({"0.12.0":{"release_date":1.5}})"};
  // Paired by index with the bodies above. Each is only the start of the reason; the "soon" row
  // stops after the entry's name because the rest is the JSON library's wording. 1.7e51 is whole
  // but beyond 2^63, 18446744073709551615 is 2^64 - 1 and too large for an int64, and 1.5 is not
  // whole.
  const char* reasons[] = {"[json.exception.parse_error.101]",
                           "not a JSON object",
                           "key \"latest\" is not a version",
                           "entry 0.12.0: ",
                           "entry 0.12.0: release_date 1.7e+51 is not a time",
                           "entry 0.12.0: release_date 18446744073709551615",
                           "entry 0.12.0: release_date 1.5 is not a time"};
  const std::string address =
      "https://store.test/velmora-cdn/binaries/quorin/versions.json";
  for (size_t i = 0; i < std::size(bodies); ++i) {
    testing::FakeSeams f;
    f.seams().env = "prod";
    f.environ.values["VELMORA_RELEASE_STORAGE_URL"] = "https://store.test";
    f.http.Expect(nullptr, {nullptr, 200, bodies[i]});
    // Here -1 means the code returned without asking to exit, which is what lets the user's
    // command go on.
    EXPECT_EQ(f.RunToExit([&] { UpgradeNudge(f.seams()); }), -1) << bodies[i];
    EXPECT_EQ(f.Out(), "") << bodies[i];

    testing::FakeSeams u;
    u.seams().env = "prod";
    u.environ.values["VELMORA_RELEASE_STORAGE_URL"] = "https://store.test";
    u.http.Expect(nullptr, {nullptr, 200, bodies[i]});
    // No executable is needed in the folder: Upgrade gives up on the index error before it looks
    // at the path.
    testing::TempDir dir;
    EXPECT_EQ(u.RunToExit([&] { Upgrade(u.seams(), dir.path() + "/quorin"); }),
              1)
        << bodies[i];
    const std::string want = "cannot read the release index " + address + ": ";
    // rfind with position 0 tests for a prefix, so the error must be the first thing printed.
    EXPECT_EQ(u.Out().rfind(want + reasons[i], 0), 0u) << u.Out();
  }
}

TEST(ProgressTest, SizesAndBar) {
  EXPECT_EQ(FormatSize(512), "512 B");
  // Three significant digits, without trailing zeros: 1234567 gives 1.23 MB but 5000000 gives 5
  // MB. The unit changes at exactly 1000.
  EXPECT_EQ(FormatSize(1234567), "1.23 MB");
  EXPECT_EQ(FormatSize(5000000), "5 MB");
  EXPECT_EQ(FormatSize(999), "999 B");
  EXPECT_EQ(FormatSize(1000), "1 KB");
  // Half of the bytes fill half of the 48 columns, 24.
  EXPECT_EQ(ProgressText(5000000, 10000000),
            "[" + std::string(24, '=') + std::string(24, ' ') + "] 5 MB/10 MB");
  // A total of zero must give an empty bar and not a division by zero.
  EXPECT_EQ(ProgressText(0, 0), "[" + std::string(48, ' ') + "] 0 B/0 B");
}

TEST(ProgressTest, RedrawsAtMostOnceASecondAndPadsToTheLongest) {
  testing::FakeSeams f;
  ProgressLine line(f.seams());
  line.Update(0, 2000000);     // drawn: reading starts
  line.Update(1000, 2000000);  // same second: skipped
  // Moves the fake clock past the one-second limit, so the next Update draws again.
  f.clock.now += std::chrono::milliseconds(1200);
  line.Update(1000000, 2000000);  // drawn
  // Comes in the same second as the drawing before it, yet must be drawn: the limit holds for
  // Update, not for the last drawing.
  line.Finish(2000000, 2000000);  // drawn, then a newline
  const std::string out = f.Out();
  // One carriage return per drawing: four calls, one of them skipped, leave three.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 3) << out;
  EXPECT_NE(out.find("] 0 B/2 MB"), std::string::npos);
  EXPECT_EQ(out.find("] 1 KB/2 MB"), std::string::npos);
  EXPECT_NE(out.find("] 1 MB/2 MB"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace quorin::release

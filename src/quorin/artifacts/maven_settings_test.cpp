/*
 * Checks the rewriting of Maven's settings on strings, byte for byte, and then the command around
 * it on files in a test home. The update cases run a second time on their own output, which has to
 * come back unchanged. The encoding tests build their input from raw bytes, because what must
 * survive there is bytes and not characters. ConfigMaven does not end the process on failure, so
 * RunToExit yields -1 either way and the printed text tells the outcomes apart.
 */
#include "quorin/artifacts/maven_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::artifacts {
namespace {

constexpr char kHost[] = "maven.storvik.example";
// The same user and password that AliceAuth leads to below, so the command's file can be compared
// with a direct update.
const MavenServer kServer{"acme.alice", "bearer:new"};

struct UpdateCase {
  const char* name;
  const char* before;
  const char* after;
};

TEST(MavenSettingsTest, UpdateTouchesOnlyTheStorvikEntries) {
  // A new "mirrors" list goes straight after "servers", hence before "profiles", while lists that
  // exist keep their places, even with "mirrors" first. Inside an entry, existing values are
  // replaced where they stand and missing ones are added at the end, so "username" may follow
  // "password". Ids are trimmed for the comparison but keep their spaces in the file.
  const UpdateCase cases[] = {
      {"absent file", "",
       R"(<settings>
  <servers>
    <server>
      <id>velmora-repo</id>
      <username>acme.alice</username>
      <password>bearer:new</password>
    </server>
  </servers>
  <mirrors>
    <mirror>
      <id>velmora-repo</id>
      <url>https://maven.storvik.example</url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
</settings>
)"},
      {"other servers, comments, attributes and unknown elements kept",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- mine -->
<settings xmlns="http://maven.apache.org/SETTINGS/1.0.0">
  <localRepository>/srv/m2</localRepository>
  <servers>
    <!-- corporate -->
    <server><id>nexus</id><username>bob</username><password>pw</password></server>
  </servers>
  <profiles><profile><id>p</id><foo a="1"/></profile></profiles>
</settings>)",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- mine -->
<settings xmlns="http://maven.apache.org/SETTINGS/1.0.0">
  <localRepository>/srv/m2</localRepository>
  <servers>
    <!-- corporate -->
    <server>
      <id>nexus</id>
      <username>bob</username>
      <password>pw</password>
    </server>
    <server>
      <id>velmora-repo</id>
      <username>acme.alice</username>
      <password>bearer:new</password>
    </server>
  </servers>
  <mirrors>
    <mirror>
      <id>velmora-repo</id>
      <url>https://maven.storvik.example</url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
  <profiles>
    <profile>
      <id>p</id>
      <foo a="1" />
    </profile>
  </profiles>
</settings>
)"},
      {"velmora-repo updated in place; a mirror under another top-level "
       "domain counts",
       R"(<settings>
  <mirrors>
    <mirror>
      <id>central-proxy</id>
      <url>  https://maven.storvik.io/x  </url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
  <servers>
    <server>
      <id>first</id>
      <username>u</username>
    </server>
    <server>
      <id> velmora-repo </id>
      <password>bearer:old</password>
      <configuration>
        <timeout>5</timeout>
      </configuration>
    </server>
  </servers>
</settings>)",
       R"(<settings>
  <mirrors>
    <mirror>
      <id>central-proxy</id>
      <url>  https://maven.storvik.io/x  </url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
  <servers>
    <server>
      <id>first</id>
      <username>u</username>
    </server>
    <server>
      <id> velmora-repo </id>
      <password>bearer:new</password>
      <configuration>
        <timeout>5</timeout>
      </configuration>
      <username>acme.alice</username>
    </server>
  </servers>
</settings>
)"},
      {"a repeated velmora-repo id: every entry gets the credentials",
       R"(<settings>
  <servers>
    <server>
      <id>velmora-repo</id>
      <password>bearer:old</password>
    </server>
    <server>
      <id> velmora-repo </id>
      <username>old.user</username>
    </server>
  </servers>
  <mirrors>
    <mirror>
      <id>velmora-repo</id>
      <url>https://maven.storvik.example</url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
</settings>)",
       R"(<settings>
  <servers>
    <server>
      <id>velmora-repo</id>
      <password>bearer:new</password>
      <username>acme.alice</username>
    </server>
    <server>
      <id> velmora-repo </id>
      <username>acme.alice</username>
      <password>bearer:new</password>
    </server>
  </servers>
  <mirrors>
    <mirror>
      <id>velmora-repo</id>
      <url>https://maven.storvik.example</url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
</settings>
)"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = UpdateMavenSettings(c.before, kServer, kHost);
    ASSERT_TRUE(got.ok()) << c.name << ": " << ErrorText(got.error());
    EXPECT_EQ(got.value(), c.after) << c.name;
    // The first result holds the id and the mirror's url, and the second pass must find both;
    // otherwise each run would add another entry.
    Result<std::string> again =
        UpdateMavenSettings(got.value(), kServer, kHost);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), got.value()) << c.name << ": not idempotent";
  }
}

TEST(MavenSettingsTest, UpdateRefusesWhatIsNotASettingsDocument) {
  // In turn: an end tag that does not match, another root element, and two texts without any
  // element. Those two are not blank, so they must not pass for a new file.
  for (const char* before : {"<settings><servers></settings>", "<project/>",
                             "<!-- only a comment -->", "plain text"}) {
    EXPECT_FALSE(UpdateMavenSettings(before, kServer, kHost).ok()) << before;
  }
}

TEST(MavenSettingsTest, UpdateKeepsTheDeclaredEncodingDoctypeAndEntities) {
  // Byte E9 is one letter in ISO-8859-1; in UTF-8 the same letter is C3 A9. The entity "home" is
  // defined by the document itself, so its reference must pass through unresolved.
  const std::string before =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<!DOCTYPE settings [\n  <!ENTITY home \"/home/jos\xe9\">\n]>\n"
      "<settings>\n"
      "  <localRepository>&home;/m2 &#233; &amp; \xe9</localRepository>\n"
      "</settings>\n";
  // The user name has the three characters that need escaping, while references already in the
  // file must not be escaped again.
  Result<std::string> got =
      UpdateMavenSettings(before, {"u&<>", "p"}, "maven.example.io");
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  const std::string& after = got.value();
  EXPECT_EQ(after.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0),
            0u)
      << after;
  for (const char* kept :
       {"<!DOCTYPE settings [\n  <!ENTITY home \"/home/jos\xe9\">\n]>",
        "<localRepository>&home;/m2 &#233; &amp; \xe9</localRepository>",
        "<username>u&amp;&lt;&gt;</username>"}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
  }
  // C3 would be the first byte of that letter if the output had turned into UTF-8.
  EXPECT_EQ(after.find("\xc3"), std::string::npos) << "no UTF-8 bytes";
}

TEST(MavenSettingsTest, AUtf16FileStaysUtf16) {
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><settings/>";
  std::string utf16 = "\xFF\xFE";  // little-endian, with its mark
  // A zero byte after each ASCII character gives UTF-16 with the low byte first, in agreement with
  // the mark.
  for (char c : utf8) utf16 += std::string{c, '\0'};
  Result<std::string> got = UpdateMavenSettings(utf16, kServer, kHost);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  ASSERT_GE(got->size(), 4u);
  // The length is given because the zero byte would otherwise end the literal early; the mark
  // comes first, then the two bytes of the opening bracket.
  EXPECT_EQ(got->substr(0, 4), std::string("\xFF\xFE<\0", 4));
}

login::Auth AliceAuth() {
  login::Auth auth;
  auth.TeamId = "acme";
  auth.UserName = "alice";
  auth.Token = "new";
  return auth;
}

TEST(MavenSettingsTest, WithoutTheM2FolderNothingIsCreatedAndStatusStays0) {
  testing::FakeSeams f;
  EXPECT_EQ(f.RunToExit([&] { ConfigMaven(f.seams(), AliceAuth()); }), -1);
  EXPECT_EQ(f.Out(), std::string(kMavenFailed) + "\n");
  struct stat st;
  // stat has to fail: the command must not have made the folder.
  EXPECT_NE(::stat((f.home.path() + "/.m2").c_str(), &st), 0);
}

TEST(MavenSettingsTest, WritesOwnerOnlyAndLeavesABrokenFileAlone) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_STORVIK_MAVEN_HOST"] = kHost;
  const std::string path = MavenSettingsPath(f.seams());
  // ConfigMaven gives up when this folder is missing, so it has to exist before the first run.
  ASSERT_EQ(util::MakeDirs(util::DirName(path), 0755), nullptr);

  EXPECT_EQ(f.RunToExit([&] { ConfigMaven(f.seams(), AliceAuth()); }), -1);
  EXPECT_EQ(f.Out(), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing file must give the same text as an update of empty input.
  EXPECT_EQ(util::ReadFile(path).value(),
            UpdateMavenSettings("", kServer, kHost).value());

  // Two elements are left open, so parsing fails and the write is not reached.
  const std::string broken = "<settings><servers>";
  ASSERT_EQ(util::WriteFileAtomic(path, broken, 0644), nullptr);
  EXPECT_EQ(f.RunToExit([&] { ConfigMaven(f.seams(), AliceAuth()); }), -1);
  EXPECT_EQ(f.Out(), std::string(kMavenFailed) + "\n");
  EXPECT_EQ(util::ReadFile(path).value(), broken);
}

}  // namespace
}  // namespace quorin::artifacts

#include "quorin/artifacts/docker_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::artifacts {
namespace {

constexpr char kHost[] = "docker.storvik.example";

login::Auth AliceAuth(const std::string& token) {
  login::Auth auth;
  auth.TeamId = "acme";
  auth.UserName = "alice";
  auth.Email = "alice@acme.example";
  auth.Token = token;
  return auth;
}

TEST(DockerConfigTest, LinkIsBase64OfStorvikUserAndPassword) {
  DockerLink link = DockerLinkFor(AliceAuth("tok1"));
  // base64("acme.alice:bearer:tok1")
  EXPECT_EQ(link.auth, "YWNtZS5hbGljZTpiZWFyZXI6dG9rMQ==");
  EXPECT_EQ(link.email, "alice@acme.example");
}

struct PutCase {
  const char* name;
  const char* before;
  const char* after;
};

TEST(DockerConfigTest, PutKeepsEverythingElse) {
  const DockerLink link{"TkVX", "a@x"};
  const PutCase cases[] = {
      {"absent file", "",
       R"({
  "auths": {
    "docker.storvik.example": {
      "auth": "TkVX",
      "email": "a@x"
    }
  }
})"},
      {"JSON null", " null ",
       R"({
  "auths": {
    "docker.storvik.example": {
      "auth": "TkVX",
      "email": "a@x"
    }
  }
})"},
      {"other keys keep their order, auths sorted, other entries untouched",
       R"({"credsStore":"desktop","auths":{"z.io":{"auth":"eg=="},
           "a.io":{"identitytoken":"id","auth":"YQ=="}},
           "HttpHeaders":{"User-Agent":"me"}})",
       R"({
  "credsStore": "desktop",
  "auths": {
    "a.io": {
      "identitytoken": "id",
      "auth": "YQ=="
    },
    "docker.storvik.example": {
      "auth": "TkVX",
      "email": "a@x"
    },
    "z.io": {
      "auth": "eg=="
    }
  },
  "HttpHeaders": {
    "User-Agent": "me"
  }
})"},
      {"the old entry is replaced whole",
       R"({"auths":{"docker.storvik.example":{"auth":"T0xE","email":"old",
           "identitytoken":"stale"}},"auths_null":null})",
       R"({
  "auths": {
    "docker.storvik.example": {
      "auth": "TkVX",
      "email": "a@x"
    }
  },
  "auths_null": null
})"},
      {"auths null", R"({"auths":null})",
       R"({
  "auths": {
    "docker.storvik.example": {
      "auth": "TkVX",
      "email": "a@x"
    }
  }
})"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = PutDockerAuth(c.before, kHost, link);
    ASSERT_TRUE(got.ok()) << c.name << ": " << ErrorText(got.error());
    EXPECT_EQ(got.value(), std::string(c.after) + "\n") << c.name;
  }
}

TEST(DockerConfigTest, PutRefusesWhatItCannotEditWithoutQuotingIt) {
  for (const char* before :
       {R"({"auths":{"a.io":{"auth":"c2VjcmV0"})", "[]", R"("text")",
        R"({"auths":"c2VjcmV0"})", R"({"auths":["c2VjcmV0"]})"}) {
    Result<std::string> got = PutDockerAuth(before, kHost, {"TkVX", ""});
    ASSERT_FALSE(got.ok()) << before;
    EXPECT_EQ(ErrorText(got.error()).find("c2VjcmV0"), std::string::npos);
  }
}

TEST(DockerConfigTest, PutRefusesADocumentNestedTooDeeply) {
  auto nested = [](int depth) {
    return R"({"auths":{},"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(PutDockerAuth(nested(99), kHost, {"TkVX", ""}).ok());
  for (int depth : {101, 100000}) {
    Result<std::string> got = PutDockerAuth(nested(depth), kHost, {"TkVX", ""});
    ASSERT_FALSE(got.ok()) << depth;
    EXPECT_EQ(ErrorText(got.error()), "nested deeper than 100 levels");
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(DockerConfigTest, RunTwiceLeavesOneOwnerOnlyEntryWithTheNewestToken) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_STORVIK_DOCKER_HOST"] = kHost;
  const std::string path = DockerConfigPath(f.seams());
  ASSERT_EQ(f.RunToExit([&] { ConfigDocker(f.seams(), AliceAuth("one")); }),
            -1);
  ASSERT_EQ(f.RunToExit([&] { ConfigDocker(f.seams(), AliceAuth("two")); }),
            -1);
  EXPECT_EQ(f.Out(), "");
  EXPECT_EQ(ModeOf(path), 0600u);
  auto doc = nlohmann::json::parse(util::ReadFile(path).value());
  ASSERT_EQ(doc["auths"].size(), 1u);
  EXPECT_EQ(doc["auths"][kHost]["auth"], DockerLinkFor(AliceAuth("two")).auth);
}

TEST(DockerConfigTest, UnparsableFileIsLeftAloneWithTheMessage) {
  testing::FakeSeams f;
  const std::string path = DockerConfigPath(f.seams());
  const std::string broken = R"({"auths":{"a.io":{"auth":"c2VjcmV0"}})";
  ASSERT_EQ(util::WriteFileAtomic(path, broken, 0600), nullptr);
  EXPECT_EQ(f.RunToExit([&] { ConfigDocker(f.seams(), AliceAuth("t")); }), 1);
  EXPECT_EQ(f.Out(), std::string(kDockerDecodeFailed) + "\n");
  EXPECT_EQ(util::ReadFile(path).value(), broken);
}

}  // namespace
}  // namespace quorin::artifacts

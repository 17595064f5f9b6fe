/*
 * Checks the docker settings code on two levels. The text functions run on literal documents,
 * while ConfigDocker runs whole against FakeSeams, with a file in a test home and, for helpers, a
 * FakeProcessRunner that answers in place of a program. RunToExit yields -1 when the command
 * returns by itself and the exit status when it ends the process, so -1 means success here. Values
 * such as T0xE and c2VjcmV0 are markers: the tests look at whether they stay, go or leak.
 */
#include "quorin/artifacts/docker_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::artifacts {
namespace {

constexpr char kHost[] = "docker.storvik.example";

// The Storvik user of this login is acme.alice, and its password is bearer: followed by the token.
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

// Whole texts are compared, so key order, indent and the final newline count as much as the
// values. Only "auths" is sorted: "credsStore" stays before it and "HttpHeaders" after it, and
// inside a.io "identitytoken" stays before "auth".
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
  // In turn: a document cut short, an array, a string, then "auths" as a string and as an array.
  for (const char* before :
       {R"({"auths":{"a.io":{"auth":"c2VjcmV0"})", "[]", R"("text")",
        R"({"auths":"c2VjcmV0"})", R"({"auths":["c2VjcmV0"]})"}) {
    Result<std::string> got = PutDockerAuth(before, kHost, {"TkVX", ""});
    ASSERT_FALSE(got.ok()) << before;
    // A parser's message may quote the text near the fault, which is just where a secret can
    // stand.
    EXPECT_EQ(ErrorText(got.error()).find("c2VjcmV0"), std::string::npos);
  }
}

TEST(DockerConfigTest, PutRefusesADocumentNestedTooDeeply) {
  // One object around `depth` arrays, so the innermost array has `depth` containers around it: 99
  // is within the limit of 100 and 101 is over it.
  auto nested = [](int depth) {
    return R"({"auths":{},"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(PutDockerAuth(nested(99), kHost, {"TkVX", ""}).ok());
  // At 100000 levels the recursive writer could exhaust the stack, so the document has to be
  // refused before it gets there.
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
  // The second run finds the first one's entry under the same host key and replaces it; a size of
  // 1 shows that none was added beside it.
  ASSERT_EQ(doc["auths"].size(), 1u);
  EXPECT_EQ(doc["auths"][kHost]["auth"], DockerLinkFor(AliceAuth("two")).auth);
}

TEST(DockerConfigTest, UnparsableFileIsLeftAloneWithTheMessage) {
  testing::FakeSeams f;
  const std::string path = DockerConfigPath(f.seams());
  // Three braces are opened and two closed, so parsing fails at the end of the text.
  const std::string broken = R"({"auths":{"a.io":{"auth":"c2VjcmV0"}})";
  ASSERT_EQ(util::WriteFileAtomic(path, broken, 0600), nullptr);
  EXPECT_EQ(f.RunToExit([&] { ConfigDocker(f.seams(), AliceAuth("t")); }), 1);
  EXPECT_EQ(f.Out(), std::string(kDockerDecodeFailed) + "\n");
  // Writing anything after a failed parse would lose the user's other entries, so the bytes must
  // be unchanged.
  EXPECT_EQ(util::ReadFile(path).value(), broken);
}

struct HelperCase {
  const char* name;
  const char* config;
  const char* helper;
};

// The "credHelpers" entry for the host comes first, then "credsStore", then the file itself, shown
// as an empty name. An empty entry still counts as an entry, which is why it hides desktop in the
// last case but one.
TEST(DockerConfigTest, HelperIsTheOneDockerWouldAsk) {
  const HelperCase cases[] = {
      {"none", R"({"auths":{"docker.storvik.example":{"auth":"eg=="}}})", ""},
      {"absent file", "", ""},
      {"credsStore", R"({"credsStore":"desktop","auths":{}})", "desktop"},
      {"credHelpers entry wins over credsStore",
       R"({"credsStore":"desktop",
           "credHelpers":{"docker.storvik.example":"pass"}})",
       "pass"},
      {"credHelpers for other hosts only",
       R"({"credsStore":"desktop","credHelpers":{"gcr.io":"gcloud"}})",
       "desktop"},
      {"credHelpers without credsStore, other host",
       R"({"credHelpers":{"gcr.io":"gcloud"}})", ""},
      {"an empty credHelpers name means the file itself",
       R"({"credsStore":"desktop",
           "credHelpers":{"docker.storvik.example":""}})",
       ""},
      {"null keys", R"({"credsStore":null,"credHelpers":null})", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = DockerHelperFor(c.config, kHost);
    ASSERT_TRUE(got.ok()) << c.name << ": " << ErrorText(got.error());
    EXPECT_EQ(got.value(), c.helper) << c.name;
  }
  // A wrong type is an error and not the same as an absent key: taken as absent, it would send the
  // secret into "auths".
  for (const char* config :
       {R"({"credsStore":1})", R"({"credHelpers":["pass"]})",
        R"({"credHelpers":{"docker.storvik.example":true}})", "[]"}) {
    EXPECT_FALSE(DockerHelperFor(config, kHost).ok()) << config;
  }
}

TEST(DockerConfigTest, HelperMarkDropsTheFilesSecretForTheHostOnly) {
  Result<std::string> got = PutDockerHelperMark(
      R"({"credsStore":"desktop","auths":{"z.io":{"auth":"eg=="},
          "docker.storvik.example":{"auth":"T0xE","email":"old"}}})",
      kHost);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  // The host keeps an empty object instead of losing its key, and z.io keeps its secret.
  EXPECT_EQ(got.value(), R"({
  "credsStore": "desktop",
  "auths": {
    "docker.storvik.example": {},
    "z.io": {
      "auth": "eg=="
    }
  }
}
)");
}

TEST(DockerConfigTest, HelperInputIsTheJsonDockerLoginSends) {
  // Parsed before it is compared, so spacing and key order do not matter; the quote in the token
  // checks the escaping.
  auto input = nlohmann::json::parse(
      DockerHelperInput(kHost, "acme.alice", "bearer:t\"ok"));
  EXPECT_EQ(input, nlohmann::json({{"ServerURL", kHost},
                                   {"Username", "acme.alice"},
                                   {"Secret", "bearer:t\"ok"}}));
}

struct HelperRunCase {
  const char* name;
  bool installed;
  ProcessResult result;
  // -1 also selects the success checks at the end of the loop.
  int exit_status;
  const char* printed;  // part of the message; empty when none
};

TEST(DockerConfigTest, CredentialsGoThroughTheNamedHelper) {
  const std::string before =
      R"({"credsStore":"desktop","auths":{"docker.storvik.example":{"auth":"T0xE"}}})";
  ProcessResult stored;
  stored.status = 0;
  ProcessResult refused;
  refused.status = 1;
  refused.out = "error storing credentials: keychain locked\n";
  ProcessResult silent;
  silent.status = 3;
  ProcessResult slow;
  slow.timed_out = true;
  ProcessResult unstartable;
  unstartable.error = MakeError("exec format error");
  // The result given for the missing case is not used, as the lookup fails before a process is
  // run. HOME stands for the test's home folder and is put into the output by the loop below.
  const HelperRunCase cases[] = {
      {"stored", true, stored, -1, ""},
      {"refused", true, refused, 1,
       "refused to store the credentials (exit status 1): error storing "
       "credentials: keychain locked; check it with `docker login "
       "docker.storvik.example`"},
      {"refused without a reason", true, silent, 1,
       "(exit status 3): no reason given"},
      {"timed out", true, slow, 1, "did not answer within 60 seconds"},
      {"cannot start", true, unstartable, 1,
       "could not be started: exec format error"},
      {"missing", false, stored, 1,
       "docker-credential-desktop that HOME/.docker/config.json names for "
       "docker.storvik.example is not installed (not found in PATH)"},
  };
  for (const auto& c : cases) {
    testing::FakeSeams f;
    testing::FakeProcessRunner runner;
    f.seams().processes = &runner;
    f.environ.values["VELMORA_STORVIK_DOCKER_HOST"] = kHost;
    // The first folder holds no helper, so the lookup has to go on to the second, and the expected
    // argv starts with the full path found there.
    f.environ.values["PATH"] = "/opt/none:/opt/helpers";
    if (c.installed) {
      f.files.executables.insert("/opt/helpers/docker-credential-desktop");
      runner.Expect({"/opt/helpers/docker-credential-desktop", "store"},
                    c.result);
    }
    const std::string path = DockerConfigPath(f.seams());
    ASSERT_EQ(util::WriteFileAtomic(path, before, 0600), nullptr);
    EXPECT_EQ(f.RunToExit([&] { ConfigDocker(f.seams(), AliceAuth("t1")); }),
              c.exit_status)
        << c.name;
    std::string out = f.Out();
    const std::string home = f.seams().home;
    // The messages hold the real home path, which the expected text cannot name, so each
    // occurrence becomes HOME. The loop ends only if that path is not itself part of the word
    // HOME.
    for (size_t at; (at = out.find(home)) != std::string::npos;) {
      out.replace(at, home.size(), "HOME");
    }
    auto doc = nlohmann::json::parse(util::ReadFile(path).value());
    if (c.exit_status == -1) {
      EXPECT_EQ(out, "") << c.name;
      ASSERT_EQ(runner.ran.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(runner.ran[0].input),
                nlohmann::json({{"ServerURL", kHost},
                                {"Username", "acme.alice"},
                                {"Secret", "bearer:t1"}}));
      EXPECT_GT(runner.ran[0].timeout.count(), 0);
      // The old T0xE is gone: with the secret in the helper, the file keeps only the mark.
      EXPECT_EQ(doc["auths"][kHost], nlohmann::json::object()) << c.name;
    } else {
      // rfind at position 0 tests for a prefix. Two spaces follow the colon: the constant's own
      // last one and the one printed between the pieces.
      EXPECT_EQ(
          out.rfind(std::string(kDockerWriteFailed) +
                        " the credential helper docker-credential-desktop",
                    0),
          0u)
          << c.name << ": " << out;
      EXPECT_NE(out.find(c.printed), std::string::npos)
          << c.name << ": " << out;
      // The file is written only after the helper succeeds, so each failure leaves the old entry
      // in place.
      EXPECT_EQ(util::ReadFile(path).value(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorin::artifacts

/*
 * Checks the credential store by reading it back from outside: the openssl command, not decrypt,
 * opens what encrypt and writeCredentials sealed. The store test follows the whole chain, from the
 * text of master.key through its digest to the payload of hudson.util.Secret, and from that
 * payload to the token in credentials.xml. The other tests cover padded sizes, a short key, fresh
 * keys on a second run, a large binary token and a home that cannot be written. The helpers start
 * real openssl processes, so the command must be installed.
 */
#include "quorin/ci/jenkins_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorin/sys/process_runner.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

// openssl takes its -K key as hexadecimal. Looping over unsigned char keeps bytes from 0x80 up
// from giving a negative index.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Decrypts with the openssl command, independently of our cipher code.
std::string OpensslDecrypt(const std::string& ciphertext,
                           const std::string& key) {
  sys::SpawnProcessRunner runner;
  ProcessResult r =
      runner.Run({{"openssl", "enc", "-d", "-aes-128-ecb", "-K", Hex(key)},
                  "",
                  ciphertext});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

std::string OpensslSha256Hex(const std::string& data) {
  sys::SpawnProcessRunner runner;
  ProcessResult r =
      runner.Run({{"openssl", "dgst", "-sha256", "-r"}, "", data});
  EXPECT_TRUE(r.ok()) << r.err;
  // With -r the digest comes first on the line, 64 hex digits for 32 bytes; the input's name after
  // it is cut off here.
  return r.out.substr(0, 64);
}

TEST(JenkinsSecretsTest, KnownAnswerAndPaddingSizes) {
  // The same vector the openssl command gives for "hello world".
  EXPECT_EQ(Hex(encrypt("hello world", "0123456789abcdef").value()),
            "8169bed4ef49a8874559c5b200daade7");
  // PKCS #7 adds 1 to 16 bytes, so a plaintext that already fills its blocks grows by a whole one:
  // 16 becomes 32, while 256 + 13 = 269 needs 3 bytes to reach 272.
  const struct {
    size_t plain;
    size_t sealed;
  } sizes[] = {{0, 16}, {15, 16}, {16, 32}, {3 + 13, 32}, {256 + 13, 272}};
  for (const auto& s : sizes) {
    EXPECT_EQ(encrypt(std::string(s.plain, 'x'), std::string(16, 'k'))->size(),
              s.sealed)
        << s.plain;
  }
  EXPECT_FALSE(encrypt("x", "short").ok());
  // A 3-byte token plus the marker fills one block: 32 bytes, 44 Base64.
  EXPECT_EQ(
      util::Base64Encode(
          encrypt(std::string("abc") + kMagic, std::string(16, 'k')).value())
          .size(),
      44u);
}

TEST(JenkinsSecretsTest, StoreDecryptsWithOpensslFromTheMasterKey) {
  testing::TempDir dir;
  InitParams p;
  p.JenkinsToken = "api-" + std::string(28, 'q');
  p.JenkinsUsername = "ci-master";
  p.CredentialUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.TeamUrl = "https://acme.velmora.team";
  ASSERT_EQ(writeCredentials(dir.path(), p), nullptr);

  const std::string master =
      util::ReadFile(dir.path() + "/secrets/master.key").value();
  EXPECT_EQ(master.size(), 256u);
  EXPECT_EQ(master.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The master AES key, derived by the openssl command this time.
  const std::string master_key_hex = OpensslSha256Hex(master).substr(0, 32);
  std::string master_key;
  for (size_t i = 0; i < 32; i += 2) {
    master_key +=
        static_cast<char>(std::stoi(master_key_hex.substr(i, 2), nullptr, 16));
  }
  EXPECT_EQ(master_key, toAes128Key(master));

  const std::string sealed =
      util::ReadFile(dir.path() + "/secrets/hudson.util.Secret").value();
  ASSERT_EQ(sealed.size(), 272u);
  const std::string payload = OpensslDecrypt(sealed, master_key);
  ASSERT_EQ(payload.size(), 256u + 13u);
  EXPECT_EQ(payload.substr(256), kMagic);

  const std::string xml =
      util::ReadFile(dir.path() + "/credentials.xml").value();
  const size_t open = xml.find("<token>");
  const size_t close = xml.find("</token>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // Seven is the length of "<token>", so the slice holds just the Base64 text between the tags.
  const auto token = util::Base64Decode(xml.substr(open + 7, close - open - 7));
  ASSERT_TRUE(token.has_value());
  // Only the first 16 of the 256 payload bytes act as the credential key.
  EXPECT_EQ(OpensslDecrypt(*token, payload.substr(0, 16)),
            p.JenkinsToken + kMagic);
  EXPECT_NE(xml.find("<id>" + p.CredentialUUID + "</id>"), std::string::npos);
  EXPECT_NE(xml.find("<url>https://acme.velmora.team</url>"),
            std::string::npos);
  EXPECT_EQ(xml.find(p.JenkinsToken), std::string::npos)
      << "the token must never be stored in the clear";

  for (const char* f : {"/secrets/master.key", "/secrets/hudson.util.Secret",
                        "/credentials.xml"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + f).c_str(), &st), 0) << f;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(JenkinsSecretsTest, EachRunDrawsNewKeys) {
  testing::TempDir dir;
  InitParams p;
  p.JenkinsToken = "t";
  ASSERT_EQ(writeCredentials(dir.path(), p), nullptr);
  const std::string first =
      util::ReadFile(dir.path() + "/secrets/master.key").value();
  ASSERT_EQ(writeCredentials(dir.path(), p), nullptr);
  EXPECT_NE(util::ReadFile(dir.path() + "/secrets/master.key").value(), first);
}

TEST(JenkinsSecretsTest, MegabyteTokenRoundTripsThroughOpenssl) {
  std::string big(1 << 20, '\0');
  // 131 is odd, so the pattern runs through all 256 byte values, zero included, before it repeats;
  // code that stopped at a NUL would fail here.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  const std::string key = toAes128Key("k");
  Result<std::string> sealed = encrypt(big + kMagic, key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(OpensslDecrypt(sealed.value(), key), big + kMagic);
}

TEST(JenkinsSecretsTest, UnwritableHomeIsReported) {
  InitParams p;
  // /proc takes no new directories, even from root, so the write fails whoever runs the test.
  EXPECT_NE(writeCredentials("/proc/no-such-dir", p), nullptr);
}

}  // namespace
}  // namespace quorin::ci

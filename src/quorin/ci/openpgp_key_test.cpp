// The signing-key reader against GnuPG: keys made by gpg in a scratch home,
// their fingerprints as gpg lists them.

#include "quorin/ci/openpgp_key.h"

#include <gtest/gtest.h>

#include "quorin/util/strings.h"
#include "support/gpg_home.h"

namespace quorin::ci {
namespace {

using Gpg = testing::GpgHome;

// Skipping in SetUp keeps the test body from running at all. The pin test below does not use this
// fixture, so it runs without gpg too.
class OpenPgpKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Gpg::Available()) GTEST_SKIP() << "gpg is not installed";
  }
};

// A repository keyring as vendors ship them: an RSA key with an encryption
// subkey beside two newer keys, armoured and binary.
TEST_F(OpenPgpKeyTest, FingerprintsOfThePrimaryKeysAsGpgListsThem) {
  Gpg gpg;
  const std::string rsa =
      gpg.Generate("Repository Signing <rsa@example.test>", "rsa3072");
  gpg.AddSubkey(rsa, "rsa3072");
  gpg.Generate("Rotation 2025 <ed@example.test>", "ed25519");
  gpg.Generate("Rotation 2026 <ed@example.test>", "nistp256");
  const std::vector<std::string> expected = gpg.Primaries();
  // Three primaries, although four keys were made: the encryption subkey must not be counted.
  ASSERT_EQ(expected.size(), 3u);

  const std::string binary = gpg.Export({});
  const std::string armoured = gpg.Export({"--armor"});
  ASSERT_GT(binary.size(), 1500u);
  for (const std::string* file : {&binary, &armoured}) {
    Result<OpenPgpKeyring> keys = ReadOpenPgpKeys(*file);
    ASSERT_TRUE(keys.ok()) << ErrorText(keys.error());
    EXPECT_EQ(keys.value().fingerprints, expected);
    // The packets taken out of the armour must equal gpg's binary export byte for byte.
    EXPECT_EQ(keys.value().binary, binary);
  }
  // Prose before the armour, armour headers, CRLF lines and two blocks one
  // after the other.
  std::string one = gpg.Export({"--armor", expected[0]});
  // The header goes right after the begin line, ahead of the blank line that closes the headers.
  one.insert(one.find('\n') + 1, "Comment: repository key\n");
  std::string crlf = "This key signs the repository.\r\n";
  for (const std::string& line :
       util::Split(one + gpg.Export({"--armor", expected[2]}), '\n')) {
    crlf += line + "\r\n";
  }
  Result<OpenPgpKeyring> both = ReadOpenPgpKeys(crlf);
  ASSERT_TRUE(both.ok()) << ErrorText(both.error());
  // The middle key was not exported, so exactly the first and third must appear, in file order.
  EXPECT_EQ(both.value().fingerprints,
            (std::vector<std::string>{expected[0], expected[2]}));
}

TEST_F(OpenPgpKeyTest, DamagedOrForeignFilesAreRefused) {
  Gpg gpg;
  const std::string fingerprint =
      gpg.Generate("Repo <repo@example.test>", "ed25519");
  const std::string binary = gpg.Export({});
  std::string armoured = gpg.Export({"--armor"});
  // One base64 letter changed in the body: the armour checksum catches it.
  const size_t body = armoured.find("\n\n") + 10;
  armoured[body] = armoured[body] == 'A' ? 'B' : 'A';
  // Each case must fail for its own reason, so `error` is a piece of the expected message. Cutting
  // seven bytes leaves the last packet shorter than its declared length, and stepping back two
  // bytes from "Repo <" includes the user ID packet's header, so that packet comes first.
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"changed armour", armoured, "checksum does not match"},
      {"cut short", binary.substr(0, binary.size() - 7), "cut short"},
      {"secret key", gpg.Call({"--export-secret-keys", fingerprint}),
       "secret key"},
      {"web page", "<html><body>Not Found</body></html>\n",
       "not an OpenPGP key file"},
      {"empty", "", "holds no key"},
      {"armour without end", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBF\n",
       "no end line"},
      {"user id first", binary.substr(binary.find("Repo <") - 2),
       "does not begin with a public key"},
  };
  for (const auto& c : cases) {
    Result<OpenPgpKeyring> keys = ReadOpenPgpKeys(c.data);
    // The error is read next, so a file that was wrongly accepted has to stop the test here.
    ASSERT_FALSE(keys.ok()) << c.name;
    EXPECT_NE(ErrorText(keys.error()).find(c.error), std::string::npos)
        << c.name << ": " << ErrorText(keys.error());
  }
}

TEST(OpenPgpPinTest, EveryPrimaryKeyMustBePinned) {
  // Forty digits are the length of a version 4 fingerprint.
  const std::string a(40, 'A'), b(40, 'B'), c(40, 'C');
  // Ten groups of four lower-case letters join into one entry, the 0x goes, and the trailing
  // commas add nothing.
  EXPECT_EQ(ParsePinnedFingerprints(" aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa "
                                    "aaaa aaaa , 0x" +
                                    b + ",,"),
            (std::vector<std::string>{a, b}));
  // The order of the pins does not matter and a spare pin does no harm, but one unpinned key
  // spoils the whole keyring, and so does an empty setting.
  const struct {
    std::vector<std::string> found;
    std::string pinned;
    bool accepted;
  } cases[] = {
      {{a}, a, true},
      {{a, b}, b + "," + a, true},
      {{a}, a + "," + b, true},
      // A key slipped in beside the genuine one.
      {{a, c}, a + "," + b, false},
      {{c}, a, false},
      {{a}, "", false},
  };
  for (const auto& k : cases) {
    OpenPgpKeyring keys;
    // The check looks at fingerprints only, so a keyring without packets is enough.
    keys.fingerprints = k.found;
    Error err = CheckPinnedKeys(keys, ParsePinnedFingerprints(k.pinned),
                                "https://repo.example/KEY.pub");
    EXPECT_EQ(err == nullptr, k.accepted) << k.pinned;
    // A refusal has to tell the operator where the key came from, which fingerprints were found
    // and which were expected.
    if (err) {
      const std::string text = ErrorText(err);
      EXPECT_NE(text.find("https://repo.example/KEY.pub"), std::string::npos);
      EXPECT_NE(text.find(util::Join(k.found, ", ")), std::string::npos);
      const std::string pinned =
          util::Join(ParsePinnedFingerprints(k.pinned), ", ");
      EXPECT_NE(text.find(pinned.empty() ? "none is set" : pinned),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace quorin::ci

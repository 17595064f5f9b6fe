#include "quorin/sys/ssh_shell.h"

#include <gtest/gtest.h>

#include "quorin/util/strings.h"

namespace quorin::sys {
namespace {

// OpenSSH's private key format with the given cipher name: the magic, then
// the cipher as an SSH string, then whatever follows (left out here).
std::string OpenSshKey(const std::string& cipher) {
  std::string blob("openssh-key-v1\0", 15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    blob += static_cast<char>((cipher.size() >> shift) & 0xff);
  }
  blob += cipher + std::string(40, 'x');
  const std::string base64 = util::Base64Encode(blob);
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64.substr(0, 70) + "\n" +
         base64.substr(70) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(SshShell, TellsAnEncryptedPrivateKey) {
  struct Case {
    std::string text;
    bool encrypted;
  };
  const Case cases[] = {
      {OpenSshKey("none"), false},
      {OpenSshKey("aes256-ctr"), true},
      {OpenSshKey("chacha20-poly1305@openssh.com"), true},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       true},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       false},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
       "-----END ENCRYPTED PRIVATE KEY-----\n",
       true},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrivateKeyIsEncrypted(c.text), c.encrypted) << c.text;
  }
}

TEST(SshShell, RecordedKeyTypesAreAskedForFirst) {
  EXPECT_EQ(HostKeyAlgorithms({}),
            "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
            "ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256");
  EXPECT_EQ(HostKeyAlgorithms({"ssh-rsa", "ssh-dss"}),
            "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,"
            "ecdsa-sha2-nistp384,ecdsa-sha2-nistp256");
}

}  // namespace
}  // namespace quorin::sys

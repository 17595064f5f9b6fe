/*
 * Checks the known-hosts code on text built in memory, so no row needs a file or a connection.
 * Blob builds public keys in SSH's binary layout, Line turns them into known-hosts lines, and the
 * first test feeds such text to CheckKnownHost through a table, comparing both the verdict and the
 * number of the deciding line. The second test pins the helpers around it: host names, hashing,
 * fingerprints and the order of key types. The keys only have the outer shape of real ones, and
 * nothing here verifies a signature with them.
 */
#include "quorin/util/known_hosts.h"

#include <gtest/gtest.h>

#include "quorin/util/strings.h"

// The end-to-end test of `cluster ssh` holds the same kind of table against
// OpenSSH's own decision; this one covers what it cannot reach (port 22,
// hashed names with a known salt) and runs without a server.

namespace quorin::util {
namespace {

// Writes the type's length as four bytes, highest first, then the type and the body: "ssh-rsa"
// starts with 0, 0, 0, 7. The body gets no length of its own, so a caller that needs one puts it
// in.
std::string Blob(const std::string& type, const std::string& body) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((type.size() >> shift) & 0xff);
  }
  return out + type + body;
}

// The length 9 has to be given because the literal holds zero bytes; without it the string would
// end at the first one. This key and the next differ only in their last byte.
const std::string kKey = Blob("ssh-rsa", std::string("\0\0\0\3\1\0\1k1", 9));
const std::string kOther = Blob("ssh-rsa", std::string("\0\0\0\3\1\0\1k2", 9));
const std::string kEd = Blob("ssh-ed25519", std::string(32, 'e'));

// The type field is read back from the blob, so the two fields agree; rows that need them to
// disagree build their line by hand. `end` also carries a trailing comment, a CRLF or no line end
// at all.
std::string Line(const std::string& hosts, const std::string& blob,
                 const std::string& end = "\n") {
  return hosts + " " + KeyBlobType(blob) + " " + Base64Encode(blob) + end;
}

// Stands for the address together with port 2222: the rows below expect it to match there and not
// for the bare address on port 22.
constexpr char kSalted[] =
    "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|6nwC5rG6k7vxYwKIoAwPZGhI1VE=";

TEST(KnownHosts, DecidesAsSshDoes) {
  // Looked up on port 2222 unless a row says otherwise.
  const std::string h = "[127.0.0.1]:2222";
  const std::string ip = "127.0.0.1";
  const std::string long_comment = "# " + std::string(20000, 'x') + "\n";
  // Each name brings its own trailing comma, from "host0," to "host1999,", so the real host can be
  // appended directly as the last pattern.
  const std::string many_names = [] {
    std::string names;
    for (int i = 0; i < 2000; ++i) names += "host" + std::to_string(i) + ",";
    return names;
  }();
  struct Case {
    const char* what;
    std::string text;
    HostKeyStatus status;
    int line;
    std::string host = "127.0.0.1";
    int port = 2222;
  };
  using S = HostKeyStatus;
  const Case cases[] = {
      {"empty file", "", S::kUnknown, 0},
      {"recorded", Line(h, kKey), S::kKnown, 1},
      {"other key of the type", Line(h, kOther), S::kChanged, 1},
      {"any matching line wins", Line(h, kOther) + Line(h, kKey), S::kKnown, 2},
      {"another type only", Line(h, kEd), S::kChanged, 1},
      {"the key under the bare name", Line(ip, kKey), S::kKnown, 1},
      {"another key under the bare name", Line(ip, kOther), S::kUnknown, 0},
      {"another type under the bare name", Line(ip, kEd), S::kUnknown, 0},
      {"bare name after another key for the port",
       Line(ip, kKey) + Line(h, kOther), S::kChanged, 2},
      {"bare name, both keys", Line(ip, kOther) + Line(ip, kKey), S::kKnown, 2},
      {"revoked under the bare name", Line("@revoked " + ip, kKey), S::kRevoked,
       1},
      {"revoked under the bare name, recorded for the port",
       Line("@revoked " + ip, kKey) + Line(h, kKey), S::kKnown, 2},
      {"certificate authority under the bare name",
       Line("@cert-authority " + ip, kKey), S::kUnknown, 0},
      {"port 22", Line(ip, kKey), S::kKnown, 1, ip, 22},
      {"port 22, another key", Line(ip, kOther), S::kChanged, 1, ip, 22},
      {"[host]:22 is not port 22's name", Line("[127.0.0.1]:22", kKey),
       S::kUnknown, 0, ip, 22},
      {"any port", Line("[127.0.0.1]:*", kKey), S::kKnown, 1},
      {"? in a pattern", Line("[127.0.0.?]:22?2", kKey), S::kKnown, 1},
      {"negated wins over a match", Line("[127.0.0.1]:*,!" + h, kKey),
       S::kUnknown, 0},
      {"negation of another host", Line("!other," + h, kKey), S::kKnown, 1},
      {"negation alone", Line("!other", kKey), S::kUnknown, 0},
      {"upper-case pattern, upper-case host", Line("EXAMPLE.com", kKey),
       S::kKnown, 1, "Example.COM", 22},
      {"hashed", Line(kSalted, kKey), S::kKnown, 1},
      {"hashed, other key", Line(kSalted, kOther), S::kChanged, 1},
      {"hashed for another name", Line(kSalted, kKey), S::kUnknown, 0, ip, 22},
      {"damaged hashed name", Line("|1|AQID|x", kKey) + Line(h, kKey),
       S::kKnown, 2},
      {"revoked beats recorded", Line("@revoked " + h, kKey) + Line(h, kKey),
       S::kRevoked, 1},
      {"revoked for every host", Line("@revoked *", kKey), S::kRevoked, 1},
      {"revoked for another host", Line("@revoked other", kKey) + Line(h, kKey),
       S::kKnown, 2},
      {"another key revoked", Line("@revoked *", kOther) + Line(h, kKey),
       S::kKnown, 2},
      {"certificate authority only", Line("@cert-authority *", kKey),
       S::kUnknown, 0},
      {"certificate authority, other plain key",
       Line("@cert-authority " + h, kKey) + Line(h, kOther), S::kChanged, 2},
      {"unknown marker", Line("@trusted " + h, kKey), S::kUnknown, 0},
      {"two markers", Line("@revoked @revoked " + h, kKey), S::kUnknown, 0},
      {"marker before a tab", "@revoked\t" + Line(h, kKey), S::kUnknown, 0},
      {"CRLF", Line(h, kKey, "\r\n"), S::kKnown, 1},
      {"CRLF with a comment", Line(h, kKey, " me@laptop\r\n"), S::kKnown, 1},
      {"tabs and leading blanks",
       "  \t" + h + "\tssh-rsa\t" + Base64Encode(kKey) + "\n", S::kKnown, 1},
      {"no final newline", Line(h, kKey, ""), S::kKnown, 1},
      {"commented out", "#" + Line(h, kKey), S::kUnknown, 0},
      {"long comment line first", long_comment + Line(h, kKey), S::kKnown, 2},
      {"long list of names", Line(many_names + h, kKey), S::kKnown, 1},
      {"pattern of 1022", Line(h + "," + std::string(1022, 'a'), kKey),
       S::kKnown, 1},
      {"pattern of 1023, too long for ssh",
       Line(h + "," + std::string(1023, 'a'), kKey), S::kUnknown, 0},
      {"garbage line first", "garbage\n" + Line(h, kKey), S::kKnown, 2},
      {"type and key disagree",
       h + " ssh-ed25519 " + Base64Encode(kKey) + "\n" + Line(h, kOther),
       S::kChanged, 2},
      {"signature algorithm as the type",
       h + " rsa-sha2-256 " + Base64Encode(kKey) + "\n", S::kKnown, 1},
  };
  for (const Case& c : cases) {
    // The server's key is kKey in each row, so kOther plays a changed key and kEd a key of another
    // type.
    const HostKeyCheck got = CheckKnownHost(c.text, c.host, c.port, kKey);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.line, c.line) << c.what;
  }
}

TEST(KnownHosts, NamesAndLines) {
  EXPECT_EQ(KnownHostName("Example.COM", 22), "example.com");
  EXPECT_EQ(KnownHostName("10.0.0.1", 2222), "[10.0.0.1]:2222");
  // The escapes are octal, so "\10" is 8 and "\24" is 20: the salt is the bytes 1 to 20. A fixed
  // salt makes the result repeatable.
  EXPECT_EQ(HashedHostName("example.com", std::string("\1\2\3\4\5\6\7\10\11\12"
                                                      "\13\14\15\16\17\20\21"
                                                      "\22\23\24",
                                                      20)),
            "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|qvtG0DaqrsqPDhV2Ni+wmYohchA=");
  EXPECT_EQ(KnownHostLine("[h]:2", kEd),
            "[h]:2 ssh-ed25519 " + Base64Encode(kEd) + "\n");
  EXPECT_EQ(KeyBlobType(kEd), "ssh-ed25519");
  EXPECT_EQ(KeyBlobType("\0\0\0\x50x"), "");
  EXPECT_EQ(KeyTypeLabel("ecdsa-sha2-nistp256"), "ECDSA");
  // The unpadded Base64 of the blob's SHA-256, as ssh shows it.
  EXPECT_EQ(KeyFingerprint(kEd),
            "SHA256:DNMHR1IRe7ePgB1u2NYQTFMXuv9sdTw8rpLC8NJ84eg");
  // The line for "[h]:2" stands after one for "h" so that the expected order below can't come from
  // file order alone.
  const std::string text = Line("h", kEd) + Line("[h]:2", kKey) +
                           Line("h", kOther) + Line("@revoked h", kEd) +
                           Line("other", kEd);
  EXPECT_EQ(KnownHostKeyTypes(text, "h", 22),
            (std::vector<std::string>{"ssh-ed25519", "ssh-rsa"}));
  // Types under the name with the port come first, then those under the bare name, each type once:
  // ssh-rsa leads although its line is second.
  EXPECT_EQ(KnownHostKeyTypes(text, "h", 2),
            (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
}

}  // namespace
}  // namespace quorin::util

#pragma once

// OpenSSH's known_hosts file, read as ssh itself reads it when it checks a
// server's host key: plain and hashed host names, patterns with `*`, `?`
// and `!`, "[host]:port" names, the @revoked and @cert-authority markers,
// CRLF line ends and lines of any length. Pure: the file's text comes in,
// a decision goes out.

#include <string>
#include <string_view>
#include <vector>

namespace quorin::util {

// The name ssh looks a host up by: the host alone on port 22, otherwise
// "[host]:port"; in lower case.
std::string KnownHostName(std::string_view host, int port);

enum class HostKeyStatus {
  kKnown,    // a line for the host records this very key
  kUnknown,  // no line for the host records a key
  kChanged,  // lines for the host record other keys only (of any type)
  kRevoked,  // an @revoked line for the host names this key
};

struct HostKeyCheck {
  HostKeyStatus status = HostKeyStatus::kUnknown;
  // The line (from 1) that decided: the matching, differing or revoking
  // one; 0 for an unknown key.
  int line = 0;
};

// Decides about `key_blob`, the server's public key in the SSH wire form,
// for `host` on `port`. Lines that cannot be read are passed over, as ssh
// does. @cert-authority lines only vouch for host certificates, so they
// never make a plain key known. On a port other than 22 a key nothing says
// anything about under "[host]:port" is looked up under the bare host name
// as well, where only the very key (known) or its revocation counts.
HostKeyCheck CheckKnownHost(std::string_view known_hosts, std::string_view host,
                            int port, std::string_view key_blob);

// The key types (e.g. "ssh-ed25519", "ssh-rsa") recorded for the host in
// plain lines, each once, those under "[host]:port" first: ssh asks the
// server for these first, so a host with several keys shows the one the
// user recorded.
std::vector<std::string> KnownHostKeyTypes(std::string_view known_hosts,
                                           std::string_view host, int port);

// The line that records `key_blob` for `name` ("name type base64\n").
std::string KnownHostLine(std::string_view name, std::string_view key_blob);

// The key type named inside the wire form ("ssh-rsa"); empty when damaged.
std::string KeyBlobType(std::string_view key_blob);
// As ssh shows it: "SHA256:" and the unpadded Base64 of the SHA-256 digest.
std::string KeyFingerprint(std::string_view key_blob);
// "RSA", "ED25519", "ECDSA", "DSA" as ssh names a key type in messages.
std::string KeyTypeLabel(std::string_view key_type);

// Whether `pattern_list` (comma-separated patterns, `!` negating) matches
// `name` the way ssh matches a known_hosts host field: 1 matches, 0 does
// not, -1 a negated pattern matched.
int MatchHostPatterns(std::string_view name, std::string_view pattern_list);

// The hashed form ssh writes for `name` with a 20-byte salt:
// "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, name)).
std::string HashedHostName(std::string_view name, std::string_view salt);

}  // namespace quorin::util

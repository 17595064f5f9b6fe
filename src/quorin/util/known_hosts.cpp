#include "quorin/util/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <optional>

#include "quorin/util/strings.h"

namespace quorin::util {
namespace {

constexpr std::string_view kHashMagic = "|1|";
constexpr size_t kSha1Length = 20;
// ssh copies each pattern into a buffer of this size; a longer one makes
// the whole host field a non-match.
constexpr size_t kPatternBuffer = 1024;

enum class Marker { kNone, kCertAuthority, kRevoked, kError };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `*` and `?` globbing; `name` and `pattern` already in lower case. Keeps to
// the last star instead of recursing, so long names and patterns cost
// little.
bool GlobMatch(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

char Lower(char c) {
  return std::isupper(static_cast<unsigned char>(c))
             ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
             : c;
}

// The marker in front of a line, as ssh reads it: the marker ends at the
// first blank of the rest of the line (a space before a tab), and only one
// is allowed.
Marker TakeMarker(std::string_view& rest) {
  Marker marker = Marker::kNone;
  while (!rest.empty() && rest.front() == '@') {
    if (marker != Marker::kNone) return Marker::kError;
    size_t end = rest.find(' ');
    if (end == std::string_view::npos) end = rest.find('\t');
    if (end == std::string_view::npos || end < 2 || end >= 32) {
      return Marker::kError;
    }
    const std::string_view word = rest.substr(0, end);
    if (word == "@cert-authority") {
      marker = Marker::kCertAuthority;
    } else if (word == "@revoked") {
      marker = Marker::kRevoked;
    } else {
      return Marker::kError;
    }
    rest.remove_prefix(end);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  }
  return marker;
}

std::string_view TakeField(std::string_view& rest) {
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           digest, &length) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

// 1 when the host field names `name`, 0 when not, -1 when it cannot be
// read (a damaged hashed name).
int MatchHostField(std::string_view name, std::string_view hosts) {
  if (hosts.substr(0, kHashMagic.size()) != kHashMagic) {
    return MatchHostPatterns(name, hosts) == 1 ? 1 : 0;
  }
  const std::string_view rest = hosts.substr(kHashMagic.size());
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return -1;
  const std::optional<std::string> salt = Base64Decode(rest.substr(0, bar));
  if (!salt || salt->size() != kSha1Length) return -1;
  return HashedHostName(name, *salt) == hosts ? 1 : 0;
}

// Base64 as ssh reads it: white space anywhere in it (a CR left by a CRLF
// line end) is skipped.
std::optional<std::string> DecodeKey(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) kept += c;
  }
  return Base64Decode(kept);
}

// ssh takes the names of RSA's signature algorithms for the key type too.
std::string CanonicalKeyType(std::string_view type) {
  if (type == "rsa-sha2-256" || type == "rsa-sha2-512") return "ssh-rsa";
  return std::string(type);
}

struct Entry {
  Marker marker = Marker::kNone;
  std::string type;
  std::string blob;
  int line = 0;
};

// Calls `visit` with each readable line whose host field names `name`.
template <typename Visit>
void ForEachEntry(std::string_view text, std::string_view name, Visit visit) {
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    Entry entry;
    entry.line = number;
    entry.marker = TakeMarker(line);
    if (entry.marker == Marker::kError) continue;
    const std::string_view hosts = TakeField(line);
    if (MatchHostField(name, hosts) != 1) continue;
    const std::string type = CanonicalKeyType(TakeField(line));
    std::optional<std::string> blob = DecodeKey(TakeField(line));
    if (type.empty() || !blob || KeyBlobType(*blob) != type) continue;
    entry.type = type;
    entry.blob = std::move(*blob);
    visit(entry);
  }
}

}  // namespace

std::string KnownHostName(std::string_view host, int port) {
  const std::string lower = ToLower(host);
  if (port == 22 || port == 0) return lower;
  return "[" + lower + "]:" + std::to_string(port);
}

int MatchHostPatterns(std::string_view name, std::string_view pattern_list) {
  std::string host;
  host.reserve(name.size());
  for (char c : name) host += Lower(c);
  bool positive = false;
  size_t i = 0;
  while (i < pattern_list.size()) {
    bool negated = false;
    if (pattern_list[i] == '!') {
      negated = true;
      ++i;
    }
    std::string pattern;
    while (i < pattern_list.size() && pattern_list[i] != ',') {
      pattern += Lower(pattern_list[i++]);
    }
    if (pattern.size() >= kPatternBuffer - 1) return 0;
    if (i < pattern_list.size()) ++i;  // the comma
    if (GlobMatch(host, pattern)) {
      if (negated) return -1;
      positive = true;
    }
  }
  return positive ? 1 : 0;
}

std::string HashedHostName(std::string_view name, std::string_view salt) {
  return std::string(kHashMagic) + Base64Encode(salt) + "|" +
         Base64Encode(HmacSha1(salt, name));
}

namespace {

// The decision under one name: any plain line for it that records another
// key, of whatever type, makes the key changed unless one records it.
HostKeyCheck CheckUnderName(std::string_view known_hosts, std::string_view name,
                            std::string_view key_blob) {
  HostKeyCheck result;
  int revoked = 0;
  bool found = false;
  ForEachEntry(known_hosts, name, [&](const Entry& entry) {
    if (entry.marker == Marker::kRevoked) {
      if (entry.blob == key_blob && revoked == 0) revoked = entry.line;
      return;
    }
    if (entry.marker != Marker::kNone || found) return;
    if (entry.blob == key_blob) {
      result = {HostKeyStatus::kKnown, entry.line};
      found = true;
    } else if (result.status == HostKeyStatus::kUnknown) {
      result = {HostKeyStatus::kChanged, entry.line};
    }
  });
  // A revoked key stays refused even where another line records it.
  if (revoked != 0) return {HostKeyStatus::kRevoked, revoked};
  return result;
}

}  // namespace

HostKeyCheck CheckKnownHost(std::string_view known_hosts, std::string_view host,
                            int port, std::string_view key_blob) {
  const std::string name = KnownHostName(host, port);
  const HostKeyCheck check = CheckUnderName(known_hosts, name, key_blob);
  const std::string bare = KnownHostName(host, 22);
  if (check.status != HostKeyStatus::kUnknown || bare == name) return check;
  // ssh then looks under the bare name (port 22's): the very key recorded
  // there is known and a revoked one refused; other keys there say nothing
  // about this port.
  const HostKeyCheck under_bare = CheckUnderName(known_hosts, bare, key_blob);
  if (under_bare.status == HostKeyStatus::kChanged) return check;
  return under_bare;
}

std::vector<std::string> KnownHostKeyTypes(std::string_view known_hosts,
                                           std::string_view host, int port) {
  std::vector<std::string> types;
  const auto add = [&types](const Entry& entry) {
    if (entry.marker != Marker::kNone) return;
    for (const std::string& seen : types) {
      if (seen == entry.type) return;
    }
    types.push_back(entry.type);
  };
  ForEachEntry(known_hosts, KnownHostName(host, port), add);
  ForEachEntry(known_hosts, KnownHostName(host, 22), add);
  return types;
}

std::string KnownHostLine(std::string_view name, std::string_view key_blob) {
  return std::string(name) + " " + KeyBlobType(key_blob) + " " +
         Base64Encode(key_blob) + "\n";
}

std::string KeyBlobType(std::string_view key_blob) {
  if (key_blob.size() < 4) return "";
  size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length = (length << 8) | static_cast<unsigned char>(key_blob[i]);
  }
  if (length == 0 || length > key_blob.size() - 4 || length > 64) return "";
  return std::string(key_blob.substr(4, length));
}

std::string KeyFingerprint(std::string_view key_blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key_blob.data(), key_blob.size(), digest, &length, EVP_sha256(),
             nullptr);
  std::string text =
      Base64Encode(std::string_view(reinterpret_cast<char*>(digest), length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string KeyTypeLabel(std::string_view key_type) {
  if (key_type == "ssh-rsa") return "RSA";
  if (key_type == "ssh-ed25519") return "ED25519";
  if (key_type == "ssh-dss") return "DSA";
  if (StartsWith(key_type, "ecdsa-")) return "ECDSA";
  if (StartsWith(key_type, "sk-ecdsa-")) return "ECDSA-SK";
  if (StartsWith(key_type, "sk-ssh-ed25519")) return "ED25519-SK";
  return std::string(key_type);
}

}  // namespace quorin::util

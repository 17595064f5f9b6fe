#include "quorin/ci/bundle.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>

#include "quorin/ci/ci_settings.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"

namespace quorin::ci {
namespace {

constexpr size_t kBlock = 512;
// Connecting to the CDN; the transfer itself is bounded by the transport's
// low-speed limit.
constexpr std::chrono::milliseconds kConnectTimeout{15000};
// A tar of the bundles is small; a bomb is not.
constexpr size_t kMaxUnpacked = size_t{4} << 30;

bool StagingEnv(const std::string& env) {
  return env == "qa" || env == "dev" || env == "boxdev";
}

Result<std::string> Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return MakeError("cannot start gzip decoding");
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return MakeError("not a gzip stream");
    }
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > kMaxUnpacked) {
      inflateEnd(&z);
      return MakeError("the archive unpacks to more than 4 GiB");
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return MakeError("the gzip stream is cut short");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string Field(const char* block, size_t offset, size_t size) {
  std::string text(block + offset, size);
  const size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

bool Octal(const char* block, size_t offset, size_t size,
           unsigned long long* out) {
  unsigned long long value = 0;
  bool digits = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = block[offset + i];
    if (c >= '0' && c <= '7') {
      value = value * 8 + static_cast<unsigned>(c - '0');
      digits = true;
    } else if (c == ' ' || c == '\0') {
      if (digits) break;
    } else {
      return false;
    }
  }
  *out = value;
  return true;
}

bool ChecksumOk(const char* block) {
  unsigned long long stored = 0;
  if (!Octal(block, 148, 8, &stored)) return false;
  unsigned long long sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == stored;
}

// "a/../b", "/x", "..": anything tar could follow out of its folder.
bool Escapes(const std::string& path) {
  if (path.empty()) return false;
  if (path.front() == '/') return true;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string part = path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string ArchiveURL(const Environ& environ, const std::string& env,
                       const std::string& name, const std::string& version,
                       const std::string& file) {
  std::string root =
      Setting(environ, StagingEnv(env) ? CiSetting::kDevBucketUrl
                                       : CiSetting::kReleaseCdnUrl);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/" + name + "/" + version + "/" + file;
}

std::string Sha1Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Error Download(Seams& seams, const Application& app, const std::string& dir) {
  const std::string target = dir + "/" + app.Name;
  Result<std::string> existing = util::ReadFile(target);
  if (existing.ok() && !app.Checksum.empty() &&
      Sha1Hex(existing.value()) == app.Checksum) {
    return nullptr;
  }
  term::Println(seams, {"Downloading", app.URL, " to", target});
  HttpRequest request;
  request.url = app.URL;
  request.connect_timeout = kConnectTimeout;
  HttpResponse response = seams.http->Send(request);
  if (response.error) return response.error;
  if (response.status != 200) {
    return MakeError("GET " + app.URL + " answered HTTP " +
                     std::to_string(response.status));
  }
  Error err = util::WriteFileAtomic(target, response.body, 0644);
  if (err) return err;
  term::Println(seams,
                {std::to_string(response.body.size()), "bytes downloaded."});
  const std::string digest = Sha1Hex(response.body);
  if (app.Checksum.empty() || digest != app.Checksum) {
    std::remove(target.c_str());
    return MakeError("the archive " + app.Name + " from " + app.URL +
                     " has SHA-1 " + digest + ", expected " +
                     (app.Checksum.empty()
                          ? "a published checksum (none is set)"
                          : app.Checksum) +
                     "; nothing was unpacked");
  }
  return nullptr;
}

Result<std::vector<TarMember>> ListTarGz(const std::string& data) {
  Result<std::string> tar = Gunzip(data);
  if (!tar.ok()) return tar.error();
  const std::string& t = tar.value();
  std::vector<TarMember> members;
  std::string long_name, long_link;
  size_t at = 0;
  for (;;) {
    if (at + kBlock > t.size())
      return MakeError("the tar archive is cut short");
    const char* block = t.data() + at;
    if (std::string(block, kBlock).find_first_not_of('\0') ==
        std::string::npos) {
      break;  // the end-of-archive marker
    }
    if (!ChecksumOk(block)) return MakeError("a tar header is damaged");
    unsigned long long size = 0;
    if (!Octal(block, 124, 12, &size))
      return MakeError("a tar header is damaged");
    const char type = block[156] == '\0' ? '0' : block[156];
    const size_t padded =
        static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock);
    if (size > t.size() || at + kBlock + padded > t.size()) {
      return MakeError("the tar archive is cut short");
    }
    const std::string content =
        t.substr(at + kBlock, static_cast<size_t>(size));
    at += kBlock + padded;
    if (type == 'L') {  // GNU long name of the next member
      long_name = content.substr(0, content.find('\0'));
      continue;
    }
    if (type == 'K') {
      long_link = content.substr(0, content.find('\0'));
      continue;
    }
    if (type == 'x' || type == 'g') {
      // pax headers: "len path=value\n" records; path and linkpath count.
      size_t pos = 0;
      while (pos < content.size()) {
        const size_t space = content.find(' ', pos);
        if (space == std::string::npos) break;
        const size_t len = std::strtoul(content.c_str() + pos, nullptr, 10);
        if (len == 0 || pos + len > content.size()) break;
        const std::string record =
            content.substr(space + 1, pos + len - space - 2);
        if (type == 'x' && record.rfind("path=", 0) == 0)
          long_name = record.substr(5);
        if (type == 'x' && record.rfind("linkpath=", 0) == 0)
          long_link = record.substr(9);
        if (type == 'g' && (record.rfind("path=", 0) == 0 ||
                            record.rfind("linkpath=", 0) == 0)) {
          return MakeError("a global pax header names a path");
        }
        pos += len;
      }
      continue;
    }
    TarMember member;
    const std::string prefix = Field(block, 345, 155);
    member.name = !long_name.empty() ? long_name
                                     : (prefix.empty() ? "" : prefix + "/") +
                                           Field(block, 0, 100);
    member.linkname = !long_link.empty() ? long_link : Field(block, 157, 100);
    member.type = type;
    long_name.clear();
    long_link.clear();
    members.push_back(std::move(member));
  }
  return members;
}

Error CheckMembers(const std::vector<TarMember>& members) {
  for (const TarMember& m : members) {
    if (Escapes(m.name)) {
      return MakeError("the archive member \"" + m.name +
                       "\" would be written outside its folder");
    }
    if ((m.type == '1' || m.type == '2') && Escapes(m.linkname)) {
      return MakeError("the archive member \"" + m.name + "\" links to \"" +
                       m.linkname + "\", outside its folder");
    }
  }
  return nullptr;
}

}  // namespace quorin::ci

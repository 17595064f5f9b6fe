/*
 * Builds the two CI bundles in memory as gzip'd tar archives. BuildCiBundle picks the member list
 * by name, TarGz writes a header block and padded content for each member, and Gzip packs the
 * whole. Neither the clock nor the disk is read, which keeps the bytes repeatable.
 */
#include "onebox/ci_bundles.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace onebox {
namespace {

constexpr size_t kBlock = 512;

// Zero-padded octal filling size - 1 characters, then NUL.
void PutOctal(char* field, size_t size, unsigned long value) {
  char text[32];
  // With size 8, mode 0644 becomes "0000644" and the NUL.
  std::snprintf(text, sizeof text, "%0*lo", static_cast<int>(size - 1), value);
  std::memcpy(field, text, size - 1);
  field[size - 1] = '\0';
}

std::string Header(const TarEntry& e) {
  char h[kBlock] = {};
  std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
  PutOctal(h + 100, 8, e.mode);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  // Only a file has content after its header, so other types must state 0, or a reader would skip
  // the headers that follow. Ten bytes of content give "00000000012".
  PutOctal(h + 124, 12, e.type == '0' ? e.content.size() : 0);
  PutOctal(h + 136, 12, 1500000000);  // fixed: the same bytes every time
  // The checksum counts its own field as eight spaces, so they must be in place before the sum is
  // taken.
  std::memset(h + 148, ' ', 8);
  h[156] = e.type;
  std::memcpy(h + 157, e.linkname.data(),
              std::min<size_t>(e.linkname.size(), 100));
  // Six bytes take in the NUL that ends the magic; the version "00" after it has none.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  unsigned long sum = 0;
  // The bytes are added unsigned; a signed char would change the sum for names outside ASCII.
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL; the space set next fills the eighth byte.
  PutOctal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, kBlock);
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // 16 + window bits: a gzip header, whose time field zlib leaves at 0.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  // The bound covers the worst case for the settings just made, so one deflate call with Z_FINISH
  // has room to end the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Drops the unused tail of the bound.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Each folder is listed before what it holds. Files rely on TarEntry's defaults, type '0' and mode
// 0644.
std::vector<TarEntry> SaltBundle(const std::string& version) {
  const std::string top = "ci-salt-" + version + "/states/";
  return {
      {top, "", '5', "", 0755},
      {top + "salt/", "", '5', "", 0755},
      {top + "salt/top.sls",
       "# The highstate of a CI host: the role's states from its grain\n"
       "# (a list: one host may hold several roles).\n"
       "base:\n"
       "  'roles:jenkins-master':\n"
       "    - match: grain\n"
       "    - jenkins-master\n"
       "  'roles:jenkins-agent':\n"
       "    - match: grain\n"
       "    - jenkins-swarm-client\n"},
      // Its own folder: only a master's run writes salt/jenkins-server/,
      // where the Jenkins server bundle is unpacked.
      {top + "salt/jenkins-master/", "", '5', "", 0755},
      {top + "salt/jenkins-master/init.sls",
       "# Runs salt://jenkins-server/archive/jenkins.war as the "
       "jenkins-server\n"
       "# service under the user from the pillar.\n"
       "jenkins-server:\n"
       "  service.running:\n"
       "    - enable: True\n"},
      {top + "salt/jenkins-swarm-client/", "", '5', "", 0755},
      {top + "salt/jenkins-swarm-client/init.sls",
       "# Joins the master named in the pillar as a swarm agent.\n"
       "jenkins-swarm-client:\n"
       "  service.running:\n"
       "    - enable: True\n"},
      {top + "salt/VERSION", version + "\n"},
  };
}

std::vector<TarEntry> JenkinsBundle(const std::string& version) {
  const std::string top = "jenkins-server-" + version + "/";
  // A stand-in war of realistic make-up: a few hundred kilobytes.
  std::string war;
  // Adds whole lines until the text reaches 307200 bytes, so it may end slightly above that.
  for (int i = 0; war.size() < (300u << 10); ++i) {
    war += "jenkins-server " + version + " stand-in class " +
           std::to_string(i) + "\n";
  }
  return {
      {top, "", '5', "", 0755},
      {top + "jenkins.war", war},
      {top + "VERSION", version + "\n"},
  };
}

}  // namespace

std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    tar += Header(e);
    if (e.type == '0') {
      tar += e.content;
      // Fills the last block: 513 bytes get 511 zeros. The outer remainder makes it 0, not 512,
      // when the content already ends on a block.
      tar.append((kBlock - e.content.size() % kBlock) % kBlock, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(2 * kBlock, '\0');
  return Gzip(tar);
}

std::optional<std::string> BuildCiBundle(const std::string& name,
                                         const std::string& version) {
  if (name == "ci-salt") return TarGz(SaltBundle(version));
  if (name == "jenkins-server") return TarGz(JenkinsBundle(version));
  return std::nullopt;
}

}  // namespace onebox

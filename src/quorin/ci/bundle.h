#pragma once

// The installer's downloaded bundles: their addresses on the release CDN,
// the download with its SHA-1 check, and the check of a gzip'd tar archive's
// members before tar unpacks it.

#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

struct Application {
  std::string Name;
  std::string URL;
  std::string Checksum;  // lower-case hexadecimal SHA-1 of the archive
};

// <binaries root>/<name>/<version>/<file>: the development bucket's root
// for the environments qa, dev and boxdev, the release CDN's otherwise.
std::string ArchiveURL(const Environ& environ, const std::string& env,
                       const std::string& name, const std::string& version,
                       const std::string& file);

// Lower-case hexadecimal SHA-1.
std::string Sha1Hex(const std::string& data);

// Makes sure dir/<name> is the archive with the expected checksum: kept
// when it already is, downloaded (bounded by the transport's connect and
// low-speed limits) otherwise. A download whose digest differs is removed
// and is an error naming the archive; an application without a checksum
// is never accepted.
Error Download(Seams& seams, const Application& app, const std::string& dir);

struct TarMember {
  std::string name;
  char type = '0';       // ustar type flag
  std::string linkname;  // symbolic and hard links
};

// The members of a gzip'd tar archive; an error for anything that is not
// one (bad gzip, bad header checksum, cut short).
Result<std::vector<TarMember>> ListTarGz(const std::string& data);

// Refuses an archive any of whose members, or link targets, is absolute or
// climbs with "..": tar would write outside the folder it unpacks into.
Error CheckMembers(const std::vector<TarMember>& members);

}  // namespace quorin::ci

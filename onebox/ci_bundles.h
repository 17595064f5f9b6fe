#ifndef ONEBOX_CI_BUNDLES_H_
#define ONEBOX_CI_BUNDLES_H_

#include <optional>
#include <string>
#include <vector>

namespace onebox {

// The CI installer's two bundles as the onebox builds them: small gzip'd
// tar archives, the same bytes for the same name and version, so their
// SHA-1 can be published beside them.
//   ci-salt.tar.gz:        ci-salt-<version>/states/salt/... (unpacked with
//                          two leading components stripped into /srv)
//   jenkins-server.tar.gz: jenkins-server-<version>/... (one stripped)
// nullopt for any other name.
std::optional<std::string> BuildCiBundle(const std::string& name,
                                         const std::string& version);

// One member of a tar archive; `type` is the ustar flag ('0' file,
// '5' folder, '2' symbolic link).
struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';
  std::string linkname;
  unsigned mode = 0644;
};

// A gzip'd ustar archive of `entries` with fixed times and owners.
std::string TarGz(const std::vector<TarEntry>& entries);

}  // namespace onebox

#endif  // ONEBOX_CI_BUNDLES_H_

#ifndef ONEBOX_RELEASE_STORE_H_
#define ONEBOX_RELEASE_STORE_H_

#include <string>

namespace onebox {

class HttpServer;

// quorin's release store, served from the folder `dir` (the data folder's
// "releases"): the index and executables at the paths of both the
// development and the production store, all mapped onto the same files.
//   dir/versions.json
//   dir/<version>/quorin-<os>-<arch>[.sha256]
// and, below the same binaries roots, the CI installer's bundles for any
// version (ci_bundles.h), each with its SHA-1 beside it:
//   <root>/ci-salt/<version>/ci-salt.tar.gz[.sha1]
//   <root>/jenkins-server/<version>/jenkins-server.tar.gz[.sha1]
// A file dir/<name>/<version>/<name>.tar.gz[.sha1] is served in their place.
void MountReleaseStore(HttpServer& routes, const std::string& dir);

}  // namespace onebox

#endif  // ONEBOX_RELEASE_STORE_H_

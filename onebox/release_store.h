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
void MountReleaseStore(HttpServer& routes, const std::string& dir);

}  // namespace onebox

#endif  // ONEBOX_RELEASE_STORE_H_

#ifndef ONEBOX_KUBE_API_H_
#define ONEBOX_KUBE_API_H_

#include <string>

namespace onebox {

class HttpServer;
class State;

// A small read-only Kubernetes API for every cluster of the team, below
// "/k8s/<team>/<cluster>" on `server` (the onebox's TLS listener for it):
// discovery ("/api", "/apis", "/api/v1", "/apis/<group>/<version>",
// "/version"), lists across namespaces and in one namespace, single
// objects, and Table answers for kubectl's printing. A request must carry
// the cluster's bearer token, as `cluster use` writes it into kubeconfig.
//
// Each cluster serves a fixed seed set of objects plus, when it exists, the
// JSON list of objects in "<data_dir>/kube/<cluster>.json" (read on every
// request), which is how tests and the demo give a cluster more objects.
void MountKubeApi(HttpServer& server, State* state, const std::string& team_id,
                  const std::string& data_dir);

}  // namespace onebox

#endif  // ONEBOX_KUBE_API_H_

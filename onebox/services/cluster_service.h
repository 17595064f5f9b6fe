#ifndef ONEBOX_SERVICES_CLUSTER_SERVICE_H_
#define ONEBOX_SERVICES_CLUSTER_SERVICE_H_

#include <memory>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.kubernetes.v1beta1.Clusters: Create, List, Delete, Reconfigure and
// ClientConfig of the caller's team's clusters, kept in SQLite. No machine
// is started: a cluster is a record with an API server address on the TLS
// listener, the onebox CA and a bearer token of its own, so that the client
// configuration it hands out is complete. Clusters marked do_not_delete
// refuse deletion.
std::unique_ptr<grpc::Service> NewClusterService(const ServiceEnv& env);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_CLUSTER_SERVICE_H_

#ifndef ONEBOX_SERVICES_SSH_SERVICE_H_
#define ONEBOX_SERVICES_SSH_SERVICE_H_

#include <memory>

#include "onebox/services/registry.h"

namespace onebox::services {

// velmora.ssh.v1beta1.SSH: how to reach one instance of a cluster of the
// caller's team. A onebox runs no machines, so what it answers comes from
// "<data_dir>/ssh/<cluster>.json" (cluster name in lower case, read on every
// call), a JSON object with either "command" (a command line for the client
// to run) or "addr", "port", "user", "private_key_file" and, optionally,
// "public_key_file" (the key pair the client logs in with). An "instances"
// list, when present, names the instances that exist; otherwise any name is
// accepted. Tests point it at an OpenSSH server they started themselves.
std::unique_ptr<grpc::Service> NewSshService(const ServiceEnv& env);

}  // namespace onebox::services

#endif  // ONEBOX_SERVICES_SSH_SERVICE_H_

#ifndef ONEBOX_ENDPOINTS_H_
#define ONEBOX_ENDPOINTS_H_

#include <atomic>
#include <string>

namespace onebox {

// The loopback ports the onebox listens on. Services read them per request:
// with port 0 a port is only known once its listener is bound, which happens
// after the services were built.
struct Endpoints {
  static constexpr char kHost[] = "127.0.0.1";
  // The public URL base the health call reports. ".test" is reserved and
  // never resolves, so a git origin such as ssh://git@git.onebox.test/t/r.git
  // is under the public base (what `quorin git diff` checks) while every
  // call still goes to the team base on loopback. Addresses derived from it
  // (docker., maven., api.) name no server.
  static constexpr char kPublicBase[] = "onebox.test";

  std::atomic<int> grpc_port{0};
  std::atomic<int> grpcs_port{0};
  std::atomic<int> http_port{0};
  // HTTPS: the clusters' Kubernetes API (onebox/kube_api.h).
  std::atomic<int> kube_port{0};

  // "127.0.0.1:<port>"
  static std::string HostPort(int port) {
    return std::string(kHost) + ":" + std::to_string(port);
  }
};

}  // namespace onebox

#endif  // ONEBOX_ENDPOINTS_H_

#include "quorin/ci/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "quorin/ci/ci_settings.h"

namespace quorin::ci {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

bool InRange(const IPv4& ip, const IPv4& low, const IPv4& high) {
  return ip >= low && ip <= high;  // byte by byte, as std::array compares
}

// ^(docker|cbr|cni)[0-9]+$
bool IsContainerBridge(const std::string& name) {
  for (const char* prefix : {"docker", "cbr", "cni"}) {
    const size_t n = std::strlen(prefix);
    if (name.size() <= n || name.compare(0, n, prefix) != 0) continue;
    bool digits = true;
    for (size_t i = n; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') digits = false;
    }
    if (digits) return true;
  }
  return false;
}

}  // namespace

bool IsPrivateIP(const IPv4& ip) {
  return InRange(ip, {10, 0, 0, 0}, {10, 255, 255, 255}) ||
         InRange(ip, {172, 16, 0, 0}, {172, 31, 255, 255}) ||
         InRange(ip, {192, 168, 0, 0}, {192, 168, 255, 255});
}

std::string FormatIPv4(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
         std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

bool ParseIPv4(const std::string& text, IPv4* ip) {
  in_addr addr{};
  // inet_pton accepts exactly the dotted-quad form.
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  std::memcpy(ip->data(), &addr.s_addr, 4);
  return true;
}

HostAddresses ClassifyInterfaces(const std::vector<Interface>& interfaces) {
  HostAddresses found;
  for (const Interface& iface : interfaces) {
    if (!iface.up || iface.loopback || IsContainerBridge(iface.name)) continue;
    for (const IPv4& ip : iface.ipv4) {
      if (ip[0] == 127) continue;
      (IsPrivateIP(ip) ? found.private_ips : found.public_ips)
          .push_back(FormatIPv4(ip));
    }
  }
  return found;
}

std::vector<Interface> SystemInterfaces() {
  std::vector<Interface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    Interface* iface = nullptr;
    for (Interface& known : interfaces) {
      if (known.name == name) iface = &known;
    }
    if (iface == nullptr) {
      interfaces.push_back(Interface{name,
                                     (entry->ifa_flags & IFF_UP) != 0,
                                     (entry->ifa_flags & IFF_LOOPBACK) != 0,
                                     {}});
      iface = &interfaces.back();
    }
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    IPv4 ip;
    std::memcpy(ip.data(), &sin->sin_addr.s_addr, 4);
    iface->ipv4.push_back(ip);
  }
  freeifaddrs(list);
  return interfaces;
}

std::string EchoAnswerIP(const std::string& body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return "";
  const auto ip = answer.find("ip");
  if (ip == answer.end() || !ip->is_string()) return "";
  IPv4 parsed;
  if (!ParseIPv4(ip->get<std::string>(), &parsed)) return "";
  return FormatIPv4(parsed);
}

Result<HostAddresses> RoutableIPs(Seams& seams,
                                  const std::vector<Interface>& interfaces) {
  HostAddresses found = ClassifyInterfaces(interfaces);
  if (found.public_ips.empty() && seams.http != nullptr) {
    HttpRequest request;
    request.url = Setting(*seams.environ, CiSetting::kEchoServiceUrl);
    request.timeout = std::chrono::milliseconds(
        SettingInt(*seams.environ, CiSetting::kEchoTimeoutMs));
    request.connect_timeout = request.timeout;
    const HttpResponse response = seams.http->Send(request);
    if (!response.error && response.status / 100 == 2) {
      const std::string ip = EchoAnswerIP(response.body);
      if (!ip.empty()) found.public_ips.push_back(ip);
    }
  }
  if (found.public_ips.empty() && found.private_ips.empty()) {
    return MakeError(kNoIPv4Message);
  }
  return found;
}

Result<HostAddresses> RoutableIPs(Seams& seams) {
  return RoutableIPs(seams, SystemInterfaces());
}

Result<std::string> Characters(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                          static_cast<int>(n)) != 1) {
    return MakeError("the secure random source failed");
  }
  std::string text;
  for (unsigned char b : bytes) text += kAlphabet[b >> 3];
  return text;
}

Result<std::string> WithUniqSuffix(const std::string& text) {
  Result<std::string> suffix = Characters(6);
  if (!suffix.ok()) return suffix.error();
  return text + "-" + suffix.value();
}

}  // namespace quorin::ci

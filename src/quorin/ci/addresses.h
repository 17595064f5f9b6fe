#pragma once

// The host's routable IPv4 addresses, told apart as public and private, and
// random name suffixes for agents.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorin/util/error.h"
#include "quorin/util/seams.h"

namespace quorin::ci {

inline constexpr const char* kNoIPv4Message = "No IPV4 address found!";

using IPv4 = std::array<std::uint8_t, 4>;

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IPv4> ipv4;  // only the IPv4 addresses, in the listed order
};

struct HostAddresses {
  std::vector<std::string> public_ips;
  std::vector<std::string> private_ips;
};

// In 10/8, 172.16/12 or 192.168/16.
bool IsPrivateIP(const IPv4& ip);
std::string FormatIPv4(const IPv4& ip);
// Dotted quad only ("1.2.3.4"); nothing for anything else.
bool ParseIPv4(const std::string& text, IPv4* ip);

// Interfaces that count: up, not loopback, not a local container bridge
// (docker0, cbr0, cni0, ...). Loopback addresses are skipped too.
HostAddresses ClassifyInterfaces(const std::vector<Interface>& interfaces);

// The interfaces from getifaddrs, in the system's order.
std::vector<Interface> SystemInterfaces();

// The host's addresses. When no public address is found, the echo service
// (a setting) is asked for the host's public address, bounded in time; its
// failures are ignored. The error "No IPV4 address found!" comes with two
// empty lists.
Result<HostAddresses> RoutableIPs(Seams& seams,
                                  const std::vector<Interface>& interfaces);
Result<HostAddresses> RoutableIPs(Seams& seams);

// The address the echo service's JSON answer names, or "" when unusable.
std::string EchoAnswerIP(const std::string& body);

// `n` characters of a-z and 2-7 from the secure random source.
Result<std::string> Characters(size_t n);
// "<text>-" and six random characters.
Result<std::string> WithUniqSuffix(const std::string& text);

}  // namespace quorin::ci

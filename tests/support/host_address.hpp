// An IPv4 address of one of this host's interfaces other than loopback, for
// tests that need a client that is on this host but not on loopback (it
// connects from that address to a listener on 127.0.0.1).
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "base/ip.hpp"

namespace vexa::testing {

inline std::optional<base::IpAddr> non_loopback_host_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<base::IpAddr> found;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    base::IpAddr::V4Bytes b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, b.size());
    if (b[0] != 127 && b[0] != 0) found = base::IpAddr::v4(b);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace vexa::testing

/*
 * Decides whether the host has usable IPv6 by walking its interface addresses until one passes the
 * filter. An environment value can answer yes before the scan, and a failed scan also answers yes,
 * so the answer is no only when a completed scan finds nothing usable.
 */
#include "base/ipv6_probe.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vexa::base {

bool ipv6_check_skipped(std::optional<std::string_view> value) {
  if (!value) return false;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(kTrue.begin(), kTrue.end(), *value) != kTrue.end();
}

bool is_usable_ipv6(const IpAddr& ip) {
  if (!ip.is_v6()) return false;
  const auto& b = ip.v6_bytes();
  // The mask compares the top ten bits, fe80::/10, so the second byte may run from 0x80 to 0xBF.
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  const bool multicast = b[0] == 0xFF;
  return !(ip.is_v4_mapped() || link_local || multicast || ip.is_unspecified() || ip.is_loopback());
}

bool system_ipv6_available() {
  const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
  if (ipv6_check_skipped(skip ? std::optional<std::string_view>(skip) : std::nullopt)) return true;

  ifaddrs* list = nullptr;
  // Without the list we cannot tell; assuming IPv6 works keeps IPv6
  // destinations reachable on hosts that have it.
  if (::getifaddrs(&list) != 0) return true;
  bool usable = false;
  for (const ifaddrs* it = list; it && !usable; it = it->ifa_next) {
    // getifaddrs may list an interface with a null address, so that is tested before the family is
    // read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET6) continue;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
    IpAddr::V6Bytes bytes;
    std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
    usable = is_usable_ipv6(IpAddr::v6(bytes));
  }
  ::freeifaddrs(list);
  return usable;
}

}  // namespace vexa::base

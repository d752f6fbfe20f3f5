// Interface binding and routing mark of outbound sockets.
//
// Every outbound socket, TCP or UDP, passes through apply_socket_options
// before it connects or is handed out, so that traffic leaving the process
// can be kept off the TUN device the process installs itself and can be
// steered by policy routing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::rt {

// Whether a socket towards `address` is bound to an interface at all:
// never for unspecified, broadcast, loopback, multicast and link-local
// destinations (IPv4-mapped addresses are judged by their IPv4 part).
bool should_bind_interface(const base::IpAddr& address);

// Binds `fd` (SO_BINDTODEVICE) to `interface`, or, when that is empty, to the
// process-wide default interface or the auto-detected one for the
// destination's family; then sets SO_MARK when `mark` is not 0. Without a
// destination only the mark is applied. A binding failure leaves the mark
// unset.
std::expected<void, base::IoError> apply_socket_options(int fd, std::string_view interface, std::uint32_t mark,
                                                        const std::optional<base::SocketAddr>& destination);

struct IpAddressRange {
  base::IpAddr start;
  base::IpAddr end;
  std::uint8_t ip_protocol = 0;  // 0 = any
};

// Every IPv4 and every IPv6 address, as two ranges.
std::vector<IpAddressRange> ip_ranges_all();

}  // namespace vexa::rt

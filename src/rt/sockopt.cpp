/*
 * Decides whether an outbound socket is tied to a network device, finds the device's name and
 * issues the setsockopt calls. apply_socket_options drives the rest: it filters the destination
 * through should_bind_interface, consults default_interface_for when the caller named no
 * interface, binds, then marks. The default interface state is shared by the whole process and is
 * only read here, under a shared lock. The first failure ends the call and comes back as an
 * IoError.
 */
#include "rt/sockopt.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/iface_state.hpp"

namespace vexa::rt {
namespace {

bool should_bind_v4(const base::IpAddr::V4Bytes& b) {
  if (b == base::IpAddr::V4Bytes{0, 0, 0, 0} || b == base::IpAddr::V4Bytes{255, 255, 255, 255}) return false;
  if (b[0] == 127) return false;
  // Multicast is 224 to 239 in the first byte: 239 & 0xf0 is 0xe0, while 240 gives 0xf0.
  if ((b[0] & 0xf0) == 0xe0) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return true;
}

using Chosen = std::expected<std::string, base::IoError>;

base::IoError route_unavailable(bool v4) {
  return base::IoError::with_message(
      base::IoErrorKind::NetworkUnreachable,
      v4 ? "auto-detect-interface: IPv4 route unavailable" : "auto-detect-interface: IPv6 route unavailable");
}

// The name to bind to (empty = none), copied out under the read lock so that
// no lock is held while talking to the kernel.
Chosen default_interface_for(const base::IpAddr& destination) {
  auto& cell = base::default_interface_state();
  std::shared_lock lock(cell.mutex);
  const auto& st = cell.state;
  if (!st.interface_name.empty()) return st.interface_name;
  // The IPv4 entry's state switches detection for both families, so Off means an empty name for
  // IPv6 destinations too.
  if (st.ipv4_interface.state == base::AutoDetectedInterface::State::Off) return std::string();
  const bool v4 = destination.is_v4() || destination.is_v4_mapped();
  if (v4) {
    // Once detection is on, a missing interface is an error, not an unbound socket that could be
    // routed back into the process's own TUN device.
    if (st.ipv4_interface.state != base::AutoDetectedInterface::State::Known || st.ipv4_interface.name.empty()) {
      return std::unexpected(route_unavailable(true));
    }
    return st.ipv4_interface.name;
  }
  if (!st.ipv6_interface || st.ipv6_interface->empty()) return std::unexpected(route_unavailable(false));
  return *st.ipv6_interface;
}

std::expected<void, base::IoError> set_option(int fd, int name, const void* value, socklen_t len) {
  if (::setsockopt(fd, SOL_SOCKET, name, value, len) != 0) return std::unexpected(base::IoError::last_os_error());
  return {};
}

}  // namespace

bool should_bind_interface(const base::IpAddr& address) {
  if (address.is_v4()) return should_bind_v4(address.v4_bytes());
  if (address.is_v4_mapped()) return should_bind_v4(address.unmap().v4_bytes());
  const auto& b = address.v6_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  if (b[0] == 0xff) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

std::expected<void, base::IoError> apply_socket_options(int fd, std::string_view interface, std::uint32_t mark,
                                                        const std::optional<base::SocketAddr>& destination) {
  if (destination && should_bind_interface(destination->ip)) {
    std::string name(interface);
    if (name.empty()) {
      auto chosen = default_interface_for(destination->ip);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      name = std::move(*chosen);
    }
    // The kernel takes the name's bytes and their count, no terminating zero.
    if (!name.empty()) {
      if (auto r = set_option(fd, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())); !r) return r;
    }
  }
  if (mark != 0) {
    const std::uint32_t value = mark;
    if (auto r = set_option(fd, SO_MARK, &value, sizeof value); !r) return r;
  }
  return {};
}

std::vector<IpAddressRange> ip_ranges_all() {
  base::IpAddr::V6Bytes all_ones;
  all_ones.fill(0xff);
  return {
      {base::IpAddr::v4(0, 0, 0, 0), base::IpAddr::v4(255, 255, 255, 255), 0},
      {base::IpAddr::v6_unspecified(), base::IpAddr::v6(all_ones), 0},
  };
}

}  // namespace vexa::rt

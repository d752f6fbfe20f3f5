/*
 * Turns the raw configuration section into the checked settings that a start reads and the owner
 * compares. Range checks come first, then the size checks, which put the defaults in place of
 * zeros; the result is filled in only after them, so a refused configuration yields no partial
 * settings.
 */
#include "tun/settings.hpp"

#include <limits>

namespace vexa::tun {

base::Result<TunSettings> build_tun_settings(const config::RawTun& raw, bool ipv6_in_use) {
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (raw.file_descriptor < 0 || raw.file_descriptor > std::numeric_limits<std::int32_t>::max())
    return base::fail(base::message("tun.file-descriptor must be 0..=i32::MAX"));
  if (raw.iproute2_table_index < 0 || raw.iproute2_table_index > kU32Max)
    return base::fail(base::message("tun.iproute2-table-index must be 0..=u32::MAX"));
  if (raw.iproute2_rule_index < 0 || raw.iproute2_rule_index > kU32Max)
    return base::fail(base::message("tun.iproute2-rule-index must be 0..=u32::MAX"));
  const std::uint64_t mtu = raw.mtu == 0 ? kDefaultTunMtu : raw.mtu;
  // Added in 64 bits: in 32 bits an MTU near the limit would wrap to a small sum and pass.
  if (mtu + kVirtioNetHeaderLen > static_cast<std::uint64_t>(kU32Max))
    return base::fail(base::message("tun.mtu plus virtio header overflows u32"));
  const std::uint64_t gso_size = raw.gso_max_size == 0 ? kLinuxGsoLimit : raw.gso_max_size;
  if (raw.gso) {
    if (gso_size > kLinuxGsoLimit)
      return base::fail(base::message("tun.gso-max-size exceeds the Linux virtio/GSO limit 65536"));
    // A full MTU and its header must fit in one offload buffer: the default MTU of 9000 needs at
    // least 9010.
    if (gso_size < mtu + kVirtioNetHeaderLen)
      return base::fail(base::message("tun.gso-max-size is smaller than effective MTU plus virtio header"));
  }
  TunSettings s;
  s.stack = raw.stack;
  s.device = raw.device;
  s.inet4_address = std::string(kTunInet4Address);
  if (ipv6_in_use) {
    s.inet6_address = raw.inet6_address.empty() ? std::string(kTunInet6Address) : raw.inet6_address.front();
  }
  // Kept as given, so 0 and an explicit 9000 compare as different settings although effective_mtu
  // gives 9000 for both.
  s.mtu = raw.mtu;
  s.file_descriptor = static_cast<std::int32_t>(raw.file_descriptor);
  s.gso_max_size = static_cast<std::uint32_t>(gso_size);
  s.iproute2_table_index = static_cast<std::uint32_t>(raw.iproute2_table_index);
  s.iproute2_rule_index = static_cast<std::uint32_t>(raw.iproute2_rule_index);
  s.auto_route = raw.auto_route;
  s.auto_detect_interface = raw.auto_detect_interface;
  s.strict_route = raw.strict_route;
  s.auto_redirect = raw.auto_redirect;
  s.gso = raw.gso;
  s.recvmsgx = raw.recvmsgx;
  s.sendmsgx = raw.sendmsgx;
  return s;
}

}  // namespace vexa::tun

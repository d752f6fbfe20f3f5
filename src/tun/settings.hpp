// The checked `tun` section: what a TUN start reads of the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "config/raw_tun.hpp"

namespace vexa::tun {

inline constexpr std::uint32_t kVirtioNetHeaderLen = 10;
inline constexpr std::uint32_t kDefaultTunMtu = 9000;
inline constexpr std::uint32_t kLinuxGsoLimit = 65536;
inline constexpr std::string_view kTunInet4Address = "198.18.0.1/30";
inline constexpr std::string_view kTunInet6Address = "fdfe:dcba:9876::1/126";

// Compared field by field when the owner decides whether a running TUN
// already matches a new configuration.
struct TunSettings {
  config::TunStack stack = config::TunStack::Gvisor;
  std::string device;  // empty: the kernel names it
  std::string inet4_address = std::string(kTunInet4Address);
  std::string inet6_address;         // empty: no IPv6 on the TUN
  std::uint32_t mtu = 0;             // 0: kDefaultTunMtu
  std::int32_t file_descriptor = 0;  // > 0: adopt this descriptor
  std::uint32_t gso_max_size = kLinuxGsoLimit;
  std::uint32_t iproute2_table_index = 0;  // 0: the route code's default
  std::uint32_t iproute2_rule_index = 0;   // 0: the route code's default
  bool auto_route = true;
  bool auto_detect_interface = true;
  bool strict_route = false;
  bool auto_redirect = false;
  bool gso = false;
  bool recvmsgx = true;
  bool sendmsgx = false;

  std::uint32_t effective_mtu() const { return mtu == 0 ? kDefaultTunMtu : mtu; }
  friend bool operator==(const TunSettings&, const TunSettings&) = default;
};

// Checks ranges and sizes in a fixed order (the first failure is the
// answer) and builds the settings. `ipv6_in_use`: the configuration wants
// IPv6 and the host has it.
base::Result<TunSettings> build_tun_settings(const config::RawTun& raw, bool ipv6_in_use);

}  // namespace vexa::tun

// The `tun` section of the configuration document.
//
// A plain carrier: only value kinds and the stack name are checked here; the
// TUN conversion checks ranges and parses addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.hpp"

namespace vexa::config {

// The underlying values are spelled out, and Gvisor is zero, so a value-initialised TunStack is
// also the default that RawTun names.
enum class TunStack : std::uint8_t { Gvisor = 0, System = 1, Mixed = 2 };

// "gvisor", "system" or "mixed" after lower-casing; none for anything else.
std::optional<TunStack> parse_tun_stack(std::string_view text);

// The initialisers below are what a RawTun holds before anything is read into it. Several are not
// zero or empty, so a default-constructed value is not a blank one.
struct RawTun {
  bool enable = false;
  std::string device;
  TunStack stack = TunStack::Gvisor;
  // Starts with one entry, not empty: code that appends to this list keeps the default hijack
  // beside its own.
  std::vector<std::string> dns_hijack{"0.0.0.0:53"};
  bool auto_route = true;
  bool auto_detect_interface = true;
  std::uint32_t mtu = 0;  // 0: not set
  bool gso = false;
  std::uint32_t gso_max_size = 0;  // 0: not set
  // Also starts filled. The /126 prefix leaves two host bits, so it spans four addresses.
  std::vector<std::string> inet6_address{"fdfe:dcba:9876::1/126"};
  std::int64_t iproute2_table_index = 0;
  std::int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  std::uint32_t auto_redirect_input_mark = 0;
  std::uint32_t auto_redirect_output_mark = 0;
  std::int64_t auto_redirect_iproute2_fallback_rule_index = 0;
  std::vector<std::string> loopback_address;
  bool strict_route = false;
  std::vector<std::string> route_address;
  std::vector<std::string> route_address_set;
  std::vector<std::string> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  // Single ids are numbers, while the matching ranges stay texts in the next member; the exclude
  // lists and the port lists follow the same split.
  std::vector<std::uint32_t> include_uid;
  std::vector<std::string> include_uid_range;
  std::vector<std::uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  // Sixteen bits hold 0 to 65535, the whole port range, so a stored single port needs no further
  // upper bound.
  std::vector<std::uint16_t> exclude_src_port;
  std::vector<std::string> exclude_src_port_range;
  std::vector<std::uint16_t> exclude_dst_port;
  std::vector<std::string> exclude_dst_port_range;
  std::vector<std::int64_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::vector<std::string> include_mac_address;
  std::vector<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  std::int64_t udp_timeout = 0;
  bool disable_icmp_forwarding = false;
  std::int64_t file_descriptor = 0;
  // The inet4 and inet6 lists stand beside the route_address and route_exclude_address lists and
  // are kept apart here; nothing in this struct merges them.
  std::vector<std::string> inet4_route_address;
  std::vector<std::string> inet6_route_address;
  std::vector<std::string> inet4_route_exclude_address;
  std::vector<std::string> inet6_route_exclude_address;
  // The two message switches differ in their defaults: this one starts on, sendmsgx off.
  bool recvmsgx = true;
  bool sendmsgx = false;
};

template <>
struct Decode<RawTun> {
  static Decoded<RawTun> read(const Node& node, const DecodeContext& ctx);
};

}  // namespace vexa::config

// A `type: wireguard` entry's record checked and turned into the settings
// its outbound is built from: keys, reserved bytes, local addresses,
// AmneziaWG, keepalive and MTU.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/interface_address.hpp"
#include "outbound/outbound.hpp"
#include "proto/wireguard/amnezia.hpp"
#include "outbound/wireguard/option.hpp"

namespace vexa::outbound::wireguard {

using Key = std::array<std::uint8_t, 32>;
using proto::wireguard::AmneziaWgConfig;

struct WireGuardSettings {
  // Kind WireGuard, the endpoint as address; its dialer is the entry's
  // under a slow-down gate, so that a dead endpoint is not redialled in a
  // tight loop.
  AdapterBase base = {};
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::optional<AmneziaWgConfig> amnezia = {};
  Key private_key{};  // as written, not clamped
  Key peer_public_key{};
  Key local_public_key{};
  std::vector<options::InterfaceAddress> local_addresses = {};  // `ip` first
  std::string endpoint = {};                                    // "host:port"
  std::optional<std::uint16_t> keepalive_seconds = {};
  std::uint32_t mtu = 0;
  std::optional<Key> pre_shared_key = {};
  std::array<std::uint8_t, 3> reserved{};
};

// A key as an entry writes it: standard base64 of 32 bytes, padding
// optional, line breaks skipped. `label` names the key in the refusals.
base::Result<Key> parse_wireguard_key(std::string_view text, std::string_view label);

// The block's checks: the features the tunnel does not carry first, then
// the magic headers and the junk settings by their key names, then the
// tunnel's own rules (validate_amnezia).
base::Result<AmneziaWgConfig> amnezia_config_from_option(const AmneziaWgOption& option);

// The X25519 public key of a private key (clamped as a scalar first).
base::Result<Key> x25519_public_key(const Key& private_key);

base::Result<WireGuardSettings> prepare_wireguard(WireGuardOption option, const options::BuildContext& ctx);

base::Result<OutboundAdapterPtr> build_wireguard(WireGuardOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::wireguard

// A `type: snell` entry's record checked and turned into the settings its
// outbound is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "outbound/snell/option.hpp"
#include "proto/shadowsocks/simple_obfs.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::snell {

// Version 2 reuses its connections through a pool made with these two
// fixed parameters; what they bound is the pool's business.
struct SnellPoolSettings {
  std::chrono::seconds duration{15};
  std::uint8_t count = 10;

  bool operator==(const SnellPoolSettings&) const = default;
};

struct SnellSettings {
  AdapterBase base = {};  // kind Snell, name, "host:port", udp, dial options
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::uint16_t port = 0;
  std::optional<proto::shadowsocks::ObfsSettings> obfs = {};
  std::string psk = {};
  std::uint8_t version = 1;                    // 1, 2 or 3
  std::optional<SnellPoolSettings> pool = {};  // version 2 only
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

// The obfuscation and version checks, then the UDP check of the version.
base::Result<SnellSettings> prepare_snell(SnellOption option, const options::BuildContext& ctx);

base::Result<OutboundAdapterPtr> build_snell(SnellOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::snell

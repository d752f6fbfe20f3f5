// A `type: hysteria` entry's record checked and turned into the settings of
// the Hysteria outbound, which comes with the QUIC outbounds. That outbound
// speaks bare QUIC over one UDP port: whatever would need another carrier,
// packet obfuscation or port hopping is refused with its limitation tag.
#pragma once

#include <cstdint>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/hysteria/option.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/quic.hpp"
#include "outbound/outbound.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::hysteria {

struct HysteriaSettings {
  // Name, "server:port" address, dialer, runtime and dial options; TCP
  // Fast Open does not apply to a UDP dial (Multipath TCP is passed on).
  AdapterBase base = {};
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  rt::RuntimeRandPtr rand = {};
  std::uint64_t up = 0;  // bytes per second
  std::uint64_t down = 0;
  base::Bytes auth = {};
  options::QuicTlsSettings tls = {};
  bool disable_mtu_discovery = false;
  bool fast_open = false;
  options::QuicReceiveWindows windows = {};
};

// Every check of the entry, in order, and the defaults of what it left out.
base::Result<HysteriaSettings> prepare_hysteria(HysteriaOption option, const options::BuildContext& ctx);

// The checks, then the refusal of an outbound this build does not carry.
base::Result<OutboundAdapterPtr> build_hysteria(HysteriaOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::hysteria

// A `type: hysteria2` entry's record checked and turned into the settings
// of the Hysteria2 outbound, which comes with the QUIC outbounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/hysteria2/option.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/quic.hpp"
#include "outbound/outbound.hpp"
#include "proto/hysteria/port_list.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::hysteria2 {

struct Hysteria2Settings {
  // Name, "server:port" address, dialer, runtime and dial options. The
  // QUIC outbound dials UDP only: TCP Fast Open and Multipath TCP do not
  // apply.
  AdapterBase base = {};
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  rt::RuntimeRandPtr rand = {};
  std::string server = {};
  proto::hysteria::PortRanges ports = {};  // the hops; none when empty
  std::uint64_t hop_interval = 0;          // seconds
  std::uint64_t up = 0;                    // bytes per second, 0 when not set
  std::uint64_t down = 0;
  std::string password = {};
  std::optional<std::string> salamander_password = {};  // Salamander obfuscation
  options::QuicTlsSettings tls = {};
  std::uint32_t udp_mtu = 0;
  std::uint64_t max_stream_receive_window = 0;
  std::uint64_t max_connection_receive_window = 0;
};

// Every check of the entry, in order, and the defaults of what it left out.
base::Result<Hysteria2Settings> prepare_hysteria2(Hysteria2Option option, const options::BuildContext& ctx);

// The checks, then the refusal of an outbound this build does not carry.
base::Result<OutboundAdapterPtr> build_hysteria2(Hysteria2Option option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::hysteria2

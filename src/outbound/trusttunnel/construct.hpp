// A `type: trusttunnel` entry's record checked and turned into the settings
// of the TrustTunnel outbound, then the outbound.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_stream_client.hpp"
#include "outbound/outbound.hpp"
#include "outbound/trusttunnel/option.hpp"

namespace vexa::outbound::trusttunnel {

// How many HTTP/2 connections the carrier pool keeps and how many streams
// each carries.
struct PoolLimits {
  std::uint64_t max_connections = 0;
  std::uint64_t min_streams = 0;
  std::uint64_t max_streams = 0;

  bool operator==(const PoolLimits&) const = default;
};

struct TrustTunnelSettings {
  // Name, "server:port" address, dialer, runtime, dial options and `udp`.
  AdapterBase base = {};
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  options::TlsClientSettings tls = {};
  std::string authorization = {};  // "Basic " and base64 of user:password
  // Sent with every TCP stream request, and on the UDP stream.
  std::string tcp_identity = {};
  std::string udp_identity = {};
  PoolLimits pool = {};
};

// Every check of the entry, in order, and what the outbound is built from.
base::Result<TrustTunnelSettings> prepare_trusttunnel(TrustTunnelOption option, const options::BuildContext& ctx);

// The checks, then the outbound; an entry with a client certificate or an
// ECH list is refused (or its settings kept, under the hook).
base::Result<OutboundAdapterPtr> build_trusttunnel(TrustTunnelOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::trusttunnel

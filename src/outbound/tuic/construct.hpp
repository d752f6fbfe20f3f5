// A `type: tuic` entry's record checked and turned into the settings of the
// TUIC outbound, which comes with the QUIC outbounds. That outbound speaks
// version 5 only, after a full handshake: the version-4 token, 0-RTT and a
// datagram frame size of the user's are refused with their limitation tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/quic.hpp"
#include "outbound/outbound.hpp"
#include "outbound/tuic/option.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::tuic {

// How UDP datagrams cross the connection.
enum class UdpRelayMode : std::uint8_t {
  Native,  // QUIC datagrams
  Quic,    // one QUIC stream each
};

struct TuicSettings {
  // Name, the dial address (`ip` or `server`, with the port), dialer,
  // runtime and dial options.
  AdapterBase base = {};
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  rt::RuntimeRandPtr rand = {};
  base::Uuid uuid = {};
  std::string password = {};
  std::chrono::milliseconds heartbeat{0};
  std::string congestion_controller = {};  // the QUIC outbound picks it by name
  std::uint64_t cwnd = 0;
  UdpRelayMode udp_relay_mode = UdpRelayMode::Native;
  bool udp_over_stream = false;
  std::uint8_t udp_over_stream_version = 0;
  std::uint32_t max_udp_relay_packet_size = 0;
  std::uint64_t max_open_streams = 0;
  options::QuicReceiveWindows windows = {};
  // The server name is empty under `disable-sni`, which also skips the
  // certificate check.
  options::QuicTlsSettings tls = {};
  bool disable_mtu_discovery = false;
};

// Every check of the entry, in order, and the defaults of what it left out.
base::Result<TuicSettings> prepare_tuic(TuicOption option, const options::BuildContext& ctx);

// The checks, then the refusal of an outbound this build does not carry.
base::Result<OutboundAdapterPtr> build_tuic(TuicOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::tuic

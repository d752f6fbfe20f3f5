/*
 * Checks a tuic entry and derives the outbound's settings from it, stopping at the first failure.
 * prepare_tuic refuses unsupported features before anything else, then fills one settings object:
 * the TLS part first, the numeric limits and windows next, and the values moved out of the record
 * last. build_tuic passes that result, failed or not, to the shared finishing step. The record is
 * taken by value because its strings and ALPN list are moved from.
 */
#include "outbound/tuic/construct.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "outbound/configured_base.hpp"

namespace vexa::outbound::tuic {

namespace {

constexpr std::string_view kPrefix = "tuic";
constexpr std::uint64_t kMaxUdpRelayPacketSize = 1170;
constexpr std::int64_t kDefaultOpenStreams = 90;
// Another client's default, read as this one's.
constexpr std::int64_t kForeignDefaultOpenStreams = 100;
constexpr std::int64_t kDefaultHeartbeatMs = 10000;
constexpr std::int64_t kMaxUdpOverStreamVersion = 2;

using base::message;

// The QUIC layer's stream limit: the configured one, at least 1, plus one.
std::uint64_t stream_limit_of(std::int64_t configured) {
  // Both 0 and 100 become 90 and so return 91; 50 returns 51, and -5 is raised to 1 and returns 2.
  // Raising to 1 before the cast keeps a negative number from turning into a huge unsigned one.
  if (configured == 0 || configured == kForeignDefaultOpenStreams) configured = kDefaultOpenStreams;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(configured, 1)) + 1;
}

}  // namespace

base::Result<TuicSettings> prepare_tuic(TuicOption option, const options::BuildContext& ctx) {
  if (!option.token.empty()) {
    return base::fail(message(
        "tuic: token (TUIC v4) not supported (deferred [L-TUIC-V4]; vexa has no v4 client weaver, silent-accept runs "
        "v5 auth vs a v4 server = wire-incompatible)"));
  }
  if (option.reduce_rtt) {
    return base::fail(message(
        "tuic: reduce-rtt (0-RTT DialEarly) not supported (deferred [L-TUIC-0RTT]; leaf assumes full handshake — EKM "
        "needs handshake-complete)"));
  }

  TuicSettings out;
  auto tls = options::check_quic_tls(kPrefix, option, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // Must stay ahead of the server name, certificate and ALPN assignments below, which overwrite
  // fields of this result.
  out.tls = std::move(*tls);

  if (option.max_datagram_frame_size != 0) {
    return base::fail(message("tuic: max-datagram-frame-size=" + std::to_string(option.max_datagram_frame_size) +
                              " not supported (the QUIC layer derives the datagram frame size from the path MTU and "
                              "has no setting for it; [L-TUIC-DATAGRAMFRAME]; 0 derives faithfully from "
                              "max-udp-relay-packet-size)"));
  }
  // Limiting the version to 0 through 2 here is what makes the later narrowing to eight bits
  // lossless.
  if (option.udp_over_stream_version < 0 || option.udp_over_stream_version > kMaxUdpOverStreamVersion) {
    return base::fail(
        message("tuic: unspport udp over stream version " + std::to_string(option.udp_over_stream_version)));
  }
  auto uuid = base::parse_uuid(option.uuid);
  if (!uuid) {
    return base::fail(message("tuic: invalid uuid " + option.uuid + ": " + uuid.error() +
                              " ([L-TUIC-UUID-STRICT]; an invalid UUID is refused rather than read as the all-zero "
                              "UUID)"));
  }
  out.uuid = *uuid;
  // Only the exact text "quic" selects streams; an absent value, another spelling or different
  // case falls back to datagrams without an error.
  out.udp_relay_mode = option.udp_relay_mode == "quic" ? UdpRelayMode::Quic : UdpRelayMode::Native;
  out.max_open_streams = stream_limit_of(option.max_open_streams);

  if (option.disable_sni) {
    // The entry's own skip-cert-verify is not consulted on this branch, and no server name is
    // assigned.
    out.tls.skip_cert_verify = true;
  } else {
    // The name comes from sni or server, not from ip: with server "a.example" and an ip given, the
    // ip is dialed and "a.example" is still the TLS name.
    out.tls.server_name = option.sni.empty() ? option.server : option.sni;
    out.tls.skip_cert_verify = option.skip_cert_verify;
    if (out.tls.server_name.empty() && !option.skip_cert_verify) {
      return base::fail(message(
          "tuic: empty server_name without skip-cert-verify (disable-sni requires skip-cert-verify; one of "
          "SNI/InsecureSkipVerify must be set, as a TLS client verifies the certificate against a name or not at "
          "all)"));
    }
  }

  auto packet_size = options::unsigned_or(kPrefix, "max-udp-relay-packet-size", option.max_udp_relay_packet_size,
                                          kMaxUdpRelayPacketSize);
  if (!packet_size) return base::fail(std::move(packet_size.error()));
  // The default is also the ceiling: 1500 is lowered to 1170 while 1000 is kept. The cap also
  // guarantees that the value fits 32 bits.
  out.max_udp_relay_packet_size = static_cast<std::uint32_t>(std::min(*packet_size, kMaxUdpRelayPacketSize));
  // Zero and negative intervals both mean the default of 10 seconds, so a negative one is not an
  // error here.
  out.heartbeat =
      std::chrono::milliseconds(option.heartbeat_interval <= 0 ? kDefaultHeartbeatMs : option.heartbeat_interval);

  auto windows = options::receive_windows(kPrefix, option.recv_window_conn, option.recv_window);
  if (!windows) return base::fail(std::move(windows.error()));
  out.windows = *windows;
  // 0 leaves the controller's own initial window.
  auto cwnd = options::unsigned_or(kPrefix, "cwnd", option.cwnd, 0);
  if (!cwnd) return base::fail(std::move(cwnd.error()));
  out.cwnd = *cwnd;

  out.tls.alpn = options::alpn_or_default(std::move(option.alpn), "h3");
  // A reference into the record, valid because neither ip nor server is moved from in this
  // function.
  const std::string& host = option.ip.empty() ? option.server : option.ip;
  std::string addr = base::join_host_port(host, std::to_string(option.port));
  out.base = configured_base(AdapterType::Tuic, option.basic, ctx, std::move(option.name), std::move(addr), true);
  out.ip_version = option.basic.ip_version;
  out.rand = ctx.deps.rand;
  out.password = std::move(option.password);
  out.congestion_controller = std::move(option.congestion_controller);
  out.udp_over_stream = option.udp_over_stream;
  out.udp_over_stream_version = static_cast<std::uint8_t>(option.udp_over_stream_version);
  out.disable_mtu_discovery = option.disable_mtu_discovery;
  return out;
}

base::Result<OutboundAdapterPtr> build_tuic(TuicOption option, const options::BuildContext& ctx) {
  return options::finish_prepared(prepare_tuic(std::move(option), ctx), ctx);
}

}  // namespace vexa::outbound::tuic

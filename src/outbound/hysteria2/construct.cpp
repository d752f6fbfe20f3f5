/*
 * Turns a decoded Hysteria2Option into Hysteria2Settings, stopping at the first failure. The port
 * list is parsed first because it decides two later matters: how the hop interval is read and
 * whether a port of 0 is acceptable. Options that cannot be honoured are refused, while zero
 * windows and an out-of-range MTU are replaced by defaults. build_hysteria2 passes the outcome,
 * settings or error, to finish_prepared.
 */
#include "outbound/hysteria2/construct.hpp"

#include <limits>
#include <utility>

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "proto/hysteria/bandwidth.hpp"
#include "proto/hysteria/port_list.hpp"

namespace vexa::outbound::hysteria2 {

namespace {

constexpr std::string_view kPrefix = "hysteria2";
constexpr std::int64_t kDefaultHopInterval = 30;  // seconds, with a port list
constexpr std::int64_t kMinHopInterval = 5;
constexpr std::uint32_t kDefaultUdpMtu = 1197;
constexpr std::uint64_t kDefaultMaxStreamWindow = 8388608;       // 8 MiB
constexpr std::uint64_t kDefaultMaxConnectionWindow = 20971520;  // 20 MiB

using base::message;

// Hopping every few seconds at most; without hops the interval means
// nothing, and a negative one is no interval rather than a huge one.
std::uint64_t hop_interval_of(std::int64_t configured, bool hopping) {
  // Without hops a positive value is kept as written, so 3 stays 3.
  if (!hopping) return configured < 0 ? 0 : static_cast<std::uint64_t>(configured);
  // Tested before the minimum, which would otherwise turn an unset interval into 5 instead of 30.
  // With hops, 3 and -1 both become 5.
  if (configured == 0) return kDefaultHopInterval;
  return static_cast<std::uint64_t>(configured < kMinHopInterval ? kMinHopInterval : configured);
}

std::uint32_t udp_mtu_of(std::int64_t configured) {
  // Out-of-range values get the default rather than being clamped; without the upper test,
  // 4294967296 would be cast to 0.
  if (configured <= 0 || configured > std::numeric_limits<std::uint32_t>::max()) return kDefaultUdpMtu;
  return static_cast<std::uint32_t>(configured);
}

}  // namespace

base::Result<Hysteria2Settings> prepare_hysteria2(Hysteria2Option option, const options::BuildContext& ctx) {
  Hysteria2Settings out;
  auto ports = proto::hysteria::parse_port_ranges(option.ports);
  if (!ports) return base::fail(message("hysteria2: invalid ports " + option.ports + ": " + ports.error()));
  out.ports = std::move(*ports);
  out.hop_interval = hop_interval_of(option.hop_interval, !out.ports.empty());

  // Has to precede the server name, ALPN and verification flag set below, because the assignment
  // replaces the whole of out.tls.
  auto tls = options::check_quic_tls(kPrefix, option, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  out.tls = std::move(*tls);

  if (option.initial_stream_receive_window != 0) {
    return base::fail(
        message("hysteria2: initial-stream-receive-window=" + std::to_string(option.initial_stream_receive_window) +
                " not supported (deferred [L-HYSTERIA2-INITWIN-NOSEAM]; the QUIC layer has no separate "
                "initial window, only a maximum, so ramp-start tuning cannot be honoured and the "
                "option fails closed)"));
  }
  if (option.initial_connection_receive_window != 0) {
    return base::fail(message(
        "hysteria2: initial-connection-receive-window=" + std::to_string(option.initial_connection_receive_window) +
        " not supported (deferred [L-HYSTERIA2-INITWIN-NOSEAM]; the QUIC layer has no separate "
        "initial window, only a maximum)"));
  }
  // With `obfs` empty a configured password is ignored and salamander_password stays unset.
  if (!option.obfs.empty()) {
    // The password is checked before the type, so an unknown type without a password is reported
    // as a missing password.
    if (option.obfs_password.empty()) return base::fail(message("missing obfs password"));
    if (option.obfs != "salamander") return base::fail(message("unknown obfs type: " + option.obfs));
    out.salamander_password = std::move(option.obfs_password);
  }
  // With hops the port only completes the address.
  if (out.ports.empty() && option.port == 0) return base::fail(message("invalid port"));

  // A result of 0 is accepted here, unlike in prepare_hysteria, and stands for a rate that is not
  // set.
  out.up = proto::hysteria::parse_bandwidth(option.up);
  out.down = proto::hysteria::parse_bandwidth(option.down);
  // Copies the server when there is no `sni`, as both the address and out.server still need it.
  out.tls.server_name = option.sni.empty() ? option.server : std::move(option.sni);
  out.tls.alpn = options::alpn_or_default(std::move(option.alpn), "h3");
  out.tls.skip_cert_verify = option.skip_cert_verify;

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  // Zero means "left out" for both windows, so a window of zero cannot be configured.
  out.max_stream_receive_window =
      option.max_stream_receive_window == 0 ? kDefaultMaxStreamWindow : option.max_stream_receive_window;
  out.max_connection_receive_window =
      option.max_connection_receive_window == 0 ? kDefaultMaxConnectionWindow : option.max_connection_receive_window;
  out.udp_mtu = udp_mtu_of(option.udp_mtu);

  out.base = configured_base(AdapterType::Hysteria2, option.basic, ctx, std::move(option.name), std::move(addr), true);
  // Both flags are cleared after configured_base, since its result replaces the whole base.
  out.base.tfo = false;
  out.base.mptcp = false;
  out.ip_version = option.basic.ip_version;
  out.rand = ctx.deps.rand;
  out.password = std::move(option.password);
  // Moved only now that the server name and the address have been made from it.
  out.server = std::move(option.server);
  return out;
}

// The option is spent by the move; `ctx` is used for both the checks and the finishing step.
base::Result<OutboundAdapterPtr> build_hysteria2(Hysteria2Option option, const options::BuildContext& ctx) {
  return options::finish_prepared(prepare_hysteria2(std::move(option), ctx), ctx);
}

}  // namespace vexa::outbound::hysteria2

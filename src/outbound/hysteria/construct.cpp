/*
 * Turns a decoded HysteriaOption into HysteriaSettings, stopping at the first failure.
 * prepare_hysteria refuses the options it cannot honour before it looks at TLS, bandwidth,
 * credentials and windows, then fills in names, address and dial options. It takes the option by
 * value and moves strings out of it along the way, so the order of the later steps matters.
 * build_hysteria hands the outcome, settings or error, to finish_prepared.
 */
#include "outbound/hysteria/construct.hpp"

#include <utility>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "proto/hysteria/bandwidth.hpp"

namespace vexa::outbound::hysteria {

namespace {

constexpr std::string_view kPrefix = "hysteria";
constexpr std::int64_t kNoOpHopInterval = 10;  // the seconds other clients default to
// 1,000,000 bits divided by 8.
constexpr std::uint64_t kBytesPerMegabit = 125000;

using base::message;

// A rate in megabits per second replacing the bandwidth text's, when set.
base::Result<void> override_rate(std::uint64_t& rate, std::int64_t megabits, std::string_view key) {
  // Zero is the fallback and means "not set"; an error here fails the whole entry.
  auto set = options::unsigned_or(kPrefix, key, megabits, 0);
  if (!set) return base::fail(std::move(set.error()));
  // 100 megabits become 12,500,000 bytes per second; zero leaves the rate parsed from the text in
  // place.
  if (*set != 0) rate = *set * kBytesPerMegabit;  // wraps at 2^64
  return {};
}

}  // namespace

base::Result<HysteriaSettings> prepare_hysteria(HysteriaOption option, const options::BuildContext& ctx) {
  if (!option.obfs.empty()) {
    return base::fail(message(
        "hysteria: obfs (XPlus) not supported (deferred [L-HYSTERIA-OBFS]; XOR-mutates every QUIC UDP packet, leaf "
        "has no obfs weave — silent-drop = every packet wire-mismatches)"));
  }
  if (!option.ports.empty()) {
    return base::fail(message("hysteria: ports=" + option.ports +
                              " (port-hopping) not supported (deferred [L-HYSTERIA-PORTHOP]; different UDP socket "
                              "topology, no substrate — single-port dial vs multi-port server)"));
  }
  // The accepted values are dropped, as the settings have no field for them: 0, 10 and -5 pass, 30
  // is refused.
  if (option.hop_interval > 0 && option.hop_interval != kNoOpHopInterval) {
    return base::fail(message("hysteria: hop-interval=" + std::to_string(option.hop_interval) +
                              " not supported (deferred [L-HYSTERIA-PORTHOP]; only meaningful with port-hopping; "
                              "non-default explicit value rejected fail-closed, 0/10/negatives are no-op)"));
  }
  // The comparison is exact, so "UDP" in capitals is refused too.
  if (!option.protocol.empty() && option.protocol != "udp") {
    return base::fail(message("hysteria: protocol=" + option.protocol +
                              " not supported (deferred [L-HYSTERIA-PROTOCOL]; non-UDP carrier faketcp/wechat-video, "
                              "scope-A is bare QUIC udp only — empty/udp accepted)"));
  }
  if (!option.obfs_protocol.empty()) {
    return base::fail(message("hysteria: obfs-protocol=" + option.obfs_protocol +
                              " not supported (deferred [L-HYSTERIA-OBFSPROTO]; another client's spelling that "
                              "overrides protocol, so it asks for a non-UDP or obfuscated carrier)"));
  }

  HysteriaSettings out;
  // Has to come before the ALPN, server name and verification flag are set below, because the
  // assignment replaces the whole of out.tls.
  auto tls = options::check_quic_tls(kPrefix, option, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  out.tls = std::move(*tls);

  // A rate of 0 counts as unparsable. The check comes before the numeric overrides, so a valid
  // `up-speed` does not rescue a bad `up` text.
  out.up = proto::hysteria::parse_bandwidth(option.up);
  if (out.up == 0) return base::fail(message("invaild upload speed: " + option.up));
  out.down = proto::hysteria::parse_bandwidth(option.down);
  if (out.down == 0) return base::fail(message("invaild download speed: " + option.down));

  // `auth` wins over `auth-str` when both are set, and a failed decode is an error rather than a
  // reason to fall back.
  if (!option.auth.empty()) {
    // The secret stays out of the message: only where it stops decoding.
    auto auth = base::base64_decode_lenient(option.auth, base::Base64Mode::Standard);
    if (!auth) {
      return base::fail(message("hysteria: auth base64 decode failed at byte " + std::to_string(auth.error().offset)));
    }
    out.auth = std::move(*auth);
  } else {
    // Taken byte for byte, without base64 decoding; with both keys empty the credentials are
    // empty.
    out.auth.assign(option.auth_str.begin(), option.auth_str.end());
  }

  // Runs after the texts are parsed, since it overwrites their result.
  if (auto r = override_rate(out.up, option.up_speed, "up-speed"); !r) return base::fail(std::move(r.error()));
  if (auto r = override_rate(out.down, option.down_speed, "down-speed"); !r) return base::fail(std::move(r.error()));

  auto windows = options::receive_windows(kPrefix, option.recv_window_conn, option.recv_window);
  if (!windows) return base::fail(std::move(windows.error()));
  out.windows = *windows;

  out.tls.alpn = options::alpn_or_default(std::move(option.alpn), "hysteria");
  // The server is copied, not moved, because the address below still needs it.
  out.tls.server_name = option.sni.empty() ? option.server : std::move(option.sni);
  out.tls.skip_cert_verify = option.skip_cert_verify;

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  out.base = configured_base(AdapterType::Hysteria, option.basic, ctx, std::move(option.name), std::move(addr), true);
  // Cleared after configured_base, whose result replaces the whole base.
  out.base.tfo = false;
  out.ip_version = option.basic.ip_version;
  out.rand = ctx.deps.rand;
  out.disable_mtu_discovery = option.disable_mtu_discovery;
  out.fast_open = option.fast_open;
  return out;
}

// The option is moved in and is spent afterwards; `ctx` serves both steps.
base::Result<OutboundAdapterPtr> build_hysteria(HysteriaOption option, const options::BuildContext& ctx) {
  return options::finish_prepared(prepare_hysteria(std::move(option), ctx), ctx);
}

}  // namespace vexa::outbound::hysteria

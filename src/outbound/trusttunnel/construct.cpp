/*
 * Turns a trusttunnel entry into checked settings and then into an adapter. prepare_trusttunnel
 * refuses options it does not support, settles TLS, server name and ALPN, then fills in
 * credentials, pool limits and the adapter base. build_trusttunnel passes the result either to the
 * context's finish_unbuilt or to make_trusttunnel. A failed step returns at once, so settings come
 * back only after all checks have passed.
 */
#include "outbound/trusttunnel/construct.hpp"

#include <algorithm>
#include <utility>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/quic.hpp"
#include "outbound/trusttunnel/outbound.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::outbound::trusttunnel {

namespace {

constexpr std::string_view kPrefix = "trusttunnel";
constexpr std::string_view kTcpIdentity = "linux pelzan/1.10.0";
constexpr std::string_view kUdpIdentity = "linux _udp2";

using base::message;

base::BaseError sni_error(std::string_view server_name) {
  return message("trusttunnel: invalid SNI/ServerName " + std::string(server_name));
}

// The record reads the limits signed; the pool takes them unsigned, so a
// negative one is refused rather than wrapped into a huge count.
base::Result<PoolLimits> pool_limits(const TrustTunnelOption& option) {
  PoolLimits out;
  const std::pair<std::string_view, std::int64_t> written[] = {{"max-connections", option.max_connections},
                                                               {"min-streams", option.min_streams},
                                                               {"max-streams", option.max_streams}};
  // Slot i receives the value of written[i], so both arrays must keep the same order, and a new
  // limit needs an entry in each.
  std::uint64_t* slots[] = {&out.max_connections, &out.min_streams, &out.max_streams};
  for (std::size_t i = 0; i < std::size(written); ++i) {
    auto value = options::unsigned_or(kPrefix, written[i].first, written[i].second, 0);
    if (!value) return base::fail(std::move(value.error()));
    *slots[i] = *value;
  }
  // Nothing written: one connection, the stream counts left to the pool.
  if (out == PoolLimits{}) out.max_connections = 1;
  return out;
}

}  // namespace

base::Result<TrustTunnelSettings> prepare_trusttunnel(TrustTunnelOption option, const options::BuildContext& ctx) {
  // An option that cannot be honoured fails the entry instead of being ignored, before any TLS
  // material is looked at.
  if (option.quic) {
    return base::fail(
        message("trusttunnel: quic (h3 carrier) not supported (deferred [L-TRUSTTUNNEL-QUIC]; h2 is "
                "default)"));
  }
  if (!option.client_fingerprint.empty()) {
    return base::fail(
        message("trusttunnel: client-fingerprint (uTLS ja3) not supported (deferred "
                "[L-TRUSTTUNNEL-UTLS]; silent drop = wire-fingerprint fork)"));
  }
  // This must come before the moves below, which take sni and alpn out of the option.
  auto tls = options::check_tls_material(kPrefix, option, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  TrustTunnelSettings out;
  out.tls = std::move(*tls);
  // The server is copied, not moved, because the address below still needs it.
  out.tls.server_name = option.sni.empty() ? option.server : std::move(option.sni);
  if (option.alpn && !option.alpn->empty()) {
    // The carrier is HTTP/2: a list without it could never be spoken.
    if (std::ranges::find(*option.alpn, "h2") == option.alpn->end())
      return base::fail(message("trusttunnel: require alpn h2"));
    // The whole list is kept in its written order: h2 with http/1.1 passes, while http/1.1 alone
    // is refused above. A missing or empty list falls to the default below.
    out.tls.alpn = std::move(*option.alpn);
  } else {
    out.tls.alpn = {"h2"};
  }
  // The client built here serves only as a check: it is dropped at the end of the statement, and
  // just its error is used. It runs after server name and ALPN are set, so it sees their final
  // values.
  if (auto built = options::build_tls_client(out.tls, ctx); !built) return base::fail(std::move(built.error()));
  if (!tls::codec::parse_server_name(out.tls.server_name)) return base::fail(sni_error(out.tls.server_name));

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  // HTTP Basic credentials, encoded once for the outbound: user and pass join as user:pass and
  // give "Basic dXNlcjpwYXNz".
  out.authorization = "Basic " + base::base64_encode(option.username + ":" + option.password);
  out.tcp_identity = kTcpIdentity;
  out.udp_identity = kUdpIdentity;
  auto pool = pool_limits(option);
  if (!pool) return base::fail(std::move(pool.error()));
  out.pool = *pool;
  // The name is moved out here, so nothing after this may read it from the option.
  out.base =
      configured_base(AdapterType::TrustTunnel, option.basic, ctx, std::move(option.name), std::move(addr), option.udp);
  out.ip_version = option.basic.ip_version;
  return out;
}

base::Result<OutboundAdapterPtr> build_trusttunnel(TrustTunnelOption option, const options::BuildContext& ctx) {
  auto prepared = prepare_trusttunnel(std::move(option), ctx);
  if (!prepared) return base::fail(std::move(prepared.error()));
  // A client certificate or an ECH list passed the checks only under the
  // settings-keeping hook: this build has no client for them.
  if (!prepared->tls.certificate.empty() || prepared->tls.ech_config) return ctx.finish_unbuilt(std::move(*prepared));
  return make_trusttunnel(std::move(*prepared), ctx);
}

}  // namespace vexa::outbound::trusttunnel

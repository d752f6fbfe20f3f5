/*
 * Carries TCP connections and UDP associations as HTTP/2 CONNECT streams over pooled TLS
 * connections to one server. make_trusttunnel builds the TLS client, hands it to a carrier dialer
 * and gives that dialer to the pool. The outbound then asks the pool for one stream per request
 * and wraps it as a connection or a packet connection. Both kinds of request share the same head
 * layout and differ in the authority and the user-agent value.
 */
#include "outbound/trusttunnel/outbound.hpp"

#include <utility>

#include "h2/request_stream.hpp"
#include "outbound/trusttunnel/packet_conn.hpp"

namespace vexa::outbound::trusttunnel {

namespace {

constexpr std::string_view kUdpAuthority = "_udp2";
// Wide windows, as the other pooled carriers take: a stream's throughput is
// bounded by its window over the round trip.
constexpr std::uint32_t kWindow = 8 * 1024 * 1024;

h2::CarrierLimits carrier_limits(const PoolLimits& pool) {
  // The settings hold them unsigned, refused when negative; the pool
  // compares signed, so the largest counts clamp rather than wrap.
  const auto signed_of = [](std::uint64_t v) {
    // A count of 8 stays 8, while 2^63 becomes 2^63 - 1 instead of turning negative in the cast.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  };
  return {.max_connections = signed_of(pool.max_connections),
          .min_streams = signed_of(pool.min_streams),
          .max_streams = signed_of(pool.max_streams)};
}

}  // namespace

// The TLS client is passed by pointer and stays in the dialer, so one object serves each carrier
// opened here and must outlive the dial. An HTTP/2 handshake failure gains a prefix; an error from
// reaching the server passes through unchanged.
io::Task<Result<std::shared_ptr<h2::Carrier>>> TrustTunnelCarrierDialer::dial() {
  auto conn = co_await dial_server_through(*dialer_, server_, &tls_);
  if (!conn) co_return base::fail(std::move(conn.error()));
  const h2::Settings windows{.stream_window = kWindow, .connection_window = kWindow};
  auto h2 = co_await h2::Connection::handshake(h2::Role::Client, std::move(*conn), windows);
  if (!h2) co_return base::fail(base::message("trusttunnel h2 handshake: " + h2.error().message()));
  co_return std::make_shared<h2::Carrier>(std::shared_ptr<h2::Connection>(std::move(*h2)));
}

std::vector<h2::Field> connect_head(const std::string& authority, const std::string& user_agent,
                                    const std::string& authorization) {
  return {{":method", "CONNECT"},
          {":authority", authority},
          {"user-agent", user_agent},
          {"proxy-authorization", authorization}};
}

io::Task<OutboundResult<OutboundConnPtr>> TrustTunnelOutbound::dial_context(Metadata metadata) {
  auto head = connect_head(metadata.remote_address(), settings_.tcp_identity, settings_.authorization);
  auto stream = co_await pool_->open_stream(std::move(head), h2::kTrustTunnelStream);
  if (!stream) co_return outbound_fail(base::message(base_.addr + " connect error: " + stream.error().message()));
  co_return ChainedConn::create(std::move(*stream), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> TrustTunnelOutbound::listen_packet_context(Metadata) {
  // The metadata is ignored and the head names no real destination: each datagram carries its own
  // address in its frame.
  auto head = connect_head(std::string(kUdpAuthority), settings_.udp_identity, settings_.authorization);
  auto stream = co_await pool_->open_stream(std::move(head), h2::kTrustTunnelStream);
  if (!stream) co_return outbound_fail(base::message(base_.addr + " listen packet error: " + stream.error().message()));
  auto packets = std::make_shared<TrustTunnelPacketConn>(io::SharedStreamConn(std::move(*stream)));
  co_return ChainedPacketConn::create(std::move(packets), resolve_host_policy(), *this, base_.runtime);
}

base::Result<OutboundAdapterPtr> make_trusttunnel(TrustTunnelSettings settings, const options::BuildContext& ctx) {
  options::OutboundTlsSettings tls_settings{.server_name = settings.tls.server_name,
                                            .alpn = settings.tls.alpn,
                                            .skip_cert_verify = settings.tls.skip_cert_verify,
                                            .pin = settings.tls.pin};
  auto tls = options::build_server_tls(tls_settings, ctx);
  if (!tls) return base::fail(std::move(tls.error()));
  // The dialer and address are copied out of settings.base here, so this has to come before the
  // base is moved away below.
  auto dialer = std::make_unique<TrustTunnelCarrierDialer>(settings.base.dialer, settings.base.addr,
                                                           options::offering_alpn(std::move(*tls), settings.tls.alpn));
  auto pool = std::make_shared<h2::CarrierPool>(std::move(dialer), carrier_limits(settings.pool));
  // The constructor takes the base and the settings separately. Afterwards the base inside the
  // stored settings is moved-from, which is why the methods above read base_ and not
  // settings_.base.
  AdapterBase base = std::move(settings.base);
  return std::make_shared<TrustTunnelOutbound>(std::move(base), std::move(settings), std::move(pool));
}

}  // namespace vexa::outbound::trusttunnel

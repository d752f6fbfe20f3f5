/*
 * Turns a plugin entry into a reusable road and carries each dialled transport along it.
 * prepare_ws_road settles what does not depend on a connection, the TLS configuration included;
 * dial_ws_road only reads the result, so one road can serve many dials. A dial moves a single
 * stream up through optional TLS, the WebSocket handshake and at most one of the two multiplexers,
 * each layer taking over the one below. A refusal met while preparing is kept as text and surfaces
 * at the dial.
 */
#include "outbound/ss/ws_plugin.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "mux/smux/session.hpp"
#include "stream/plugin_mux_conn.hpp"
#include "tls/pin/fingerprint_pin.hpp"
#include "tls/stream/client_connect.hpp"

namespace vexa::outbound::ss {

using base::BaseError;

namespace {

// The one stream of a gost-plugin session: closing or dropping it ends the
// session too.
class GostMuxStream final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  GostMuxStream(std::shared_ptr<mux::smux::SmuxSession> session, io::StreamConnPtr stream)
      : ForwardingStreamConn<io::StreamConnPtr>(std::move(stream)), session_(std::move(session)) {}
  // The session is shared, so dropping this pointer alone need not end it. The destructor body
  // runs before the base is torn down, so the inner stream still exists at this close.
  ~GostMuxStream() override { session_->close(); }

  base::Result<> close() override {
    // The stream goes before the session that carries it, and its result is the one reported.
    auto closed = inner_->close();
    session_->close();
    return closed;
  }

 private:
  std::shared_ptr<mux::smux::SmuxSession> session_;
};

}  // namespace

std::string ws_plugin_server_name(const WsPlugin& plugin) {
  // A host header with an empty value still wins over plugin.host.
  for (const auto& [name, value] : plugin.headers)
    if (name.size() == 4 && base::ascii_iequals(name, "host")) return value;
  return plugin.host;
}

WsPluginRoad prepare_ws_road(const WsPlugin& plugin, const options::BuildContext& ctx) {
  WsPluginRoad road;
  road.prefix = plugin.kind == WsPluginKind::V2ray ? "ss v2ray-plugin: " : "ss gost-plugin: ";
  // The gost-plugin's mux is a multiplexer of its own, not this framing.
  road.mux = plugin.kind == WsPluginKind::V2ray && plugin.mux;
  road.smux = plugin.kind == WsPluginKind::Gost && plugin.mux;
  road.runtime = ctx.deps.runtime;
  road.tls = plugin.tls;
  road.ws.host = plugin.host;
  road.ws.path = plugin.path;
  road.ws.headers = plugin.headers;
  road.ws.v2ray_http_upgrade = plugin.v2ray_http_upgrade;
  road.ws.v2ray_http_upgrade_fast_open = plugin.v2ray_http_upgrade_fast_open;
  road.ws.rand = ctx.deps.rand;
  if (!plugin.tls) return road;
  options::OutboundTlsSettings settings{.server_name = ws_plugin_server_name(plugin),
                                        .skip_cert_verify = plugin.skip_cert_verify};
  if (!plugin.fingerprint.empty()) {
    auto pin = tls::pin::parse_fingerprint_pin(plugin.fingerprint);
    if (!pin) {
      // server_tls is still empty at this return, and that, not the text, is what the dial tests.
      road.tls_error = road.prefix + tls::pin::general_error_display(pin.error());
      return road;
    }
    settings.pin = *pin;
  }
  auto built = options::build_server_tls(settings, ctx);
  if (!built) {
    road.tls_error = road.prefix + "invalid SNI " + settings.server_name + ": " + built.error().message();
    return road;
  }
  // The copy is changed instead of the built config, so any other holder of that one keeps its own
  // ALPN list.
  auto config = std::make_shared<tls::handshake::ClientConfig>(*built->config);
  const std::string_view http11 = "http/1.1";
  // The WebSocket upgrade is an HTTP/1.1 request, so no other protocol may be offered for the
  // server to pick.
  config->alpn_protocols = {base::Bytes(http11.begin(), http11.end())};
  built->config = std::move(config);
  road.server_tls = std::move(*built);
  return road;
}

// The road is held by reference across the awaits, so it must outlive the task.
io::Task<base::Result<io::StreamConnPtr>> dial_ws_road(const WsPluginRoad& road, io::StreamConnPtr transport) {
  if (road.tls) {
    if (!road.server_tls) co_return base::fail(BaseError::message(road.tls_error));
    auto secured = co_await tls::stream::client_connect(std::move(transport), road.server_tls->config,
                                                        road.server_tls->server_name);
    if (!secured)
      co_return base::fail(BaseError::message(road.prefix + "TLS handshake error: " + secured.error().message()));
    transport = std::move(*secured);
  }
  auto ws = co_await stream::websocket::dial(std::move(transport), road.ws);
  if (!ws) co_return base::fail(BaseError::message(road.prefix + "ws handshake error: " + ws.error().message()));
  if (road.mux) co_return std::make_unique<stream::PluginMuxConn>(std::move(*ws));
  if (!road.smux) co_return std::move(*ws);
  auto session =
      mux::smux::SmuxSession::client(std::move(*ws), co_await boost::asio::this_coro::executor, road.runtime);
  auto opened = co_await session->open_plain();
  if (!opened) {
    // No GostMuxStream exists yet to end the session, so it is closed by hand.
    session->close();
    co_return base::fail(BaseError::message(road.prefix + "smux open_stream error: " + opened.error().message()));
  }
  co_return std::make_unique<GostMuxStream>(std::move(session), std::move(*opened));
}

}  // namespace vexa::outbound::ss

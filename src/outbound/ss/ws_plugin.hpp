// The WebSocket road of the v2ray-plugin and gost-plugin: over the
// dialled server stream, TLS when `tls` is set (ALPN http/1.1, the server
// name from a configured Host header, else `host`), then the WebSocket
// handshake (or the v2ray-plugin's plain upgrade), then for the
// v2ray-plugin's `mux` its single-session framing, for the gost-plugin's
// one smux stream on a session of its own. Every failure reads
// "ss v2ray-plugin: ..." or "ss gost-plugin: ...".
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/ss/construct.hpp"
#include "stream/websocket/client.hpp"

namespace vexa::outbound::ss {

struct WsPluginRoad {
  std::string prefix;
  bool mux = false;
  // gost-plugin: an smux session per dial, its tasks on the runtime.
  bool smux = false;
  io::RuntimePtr runtime;
  bool tls = false;
  // Built once for every dial; a pin or server name that cannot be used
  // leaves its refusal here instead, and each dial fails with it.
  std::optional<options::ServerTls> server_tls;
  std::string tls_error;
  stream::websocket::WsDialOptions ws;
};

// The server name a TLS handshake names: the first header called host in
// any letter case, else `host`.
std::string ws_plugin_server_name(const WsPlugin& plugin);

WsPluginRoad prepare_ws_road(const WsPlugin& plugin, const options::BuildContext& ctx);

io::Task<base::Result<io::StreamConnPtr>> dial_ws_road(const WsPluginRoad& road, io::StreamConnPtr transport);

}  // namespace vexa::outbound::ss

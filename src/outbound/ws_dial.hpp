// The WebSocket dial of an entry's `ws-opts`, shared by the outbounds that
// carry their streams over it (VMess, VLESS, Trojan). Header-only: only
// outbounds that link the WebSocket client include it.
#pragma once

#include <utility>

#include "outbound/options/transport.hpp"
#include "rt/rand.hpp"
#include "stream/websocket/client.hpp"

namespace vexa::outbound {

inline stream::websocket::WsDialOptions ws_dial_options(const options::WsTransportSettings& ws,
                                                        rt::RuntimeRandPtr rand) {
  stream::websocket::WsDialOptions out;
  out.host = ws.host;
  out.path = ws.options.path;
  for (const auto& [name, value] : ws.options.headers) out.headers.emplace_back(name, value);
  out.early_data_header_name = ws.options.early_data_header_name;
  out.max_early_data = ws.options.max_early_data;
  out.v2ray_http_upgrade = ws.options.v2ray_http_upgrade;
  out.v2ray_http_upgrade_fast_open = ws.options.v2ray_http_upgrade_fast_open;
  out.rand = std::move(rand);
  return out;
}

}  // namespace vexa::outbound

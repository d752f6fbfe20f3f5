// The server side of the WebSocket carrier: an accepted connection's
// upgrade request checked against the inbound's path, answered with the
// 101, and the connection handed on as a server WebSocketConn (frames sent
// plain). Early data and the plain upgrade mode are not served here. A
// refused request gets no answer: the caller drops the connection.
#pragma once

#include <memory>
#include <string>

#include "io/conn.hpp"

namespace vexa::stream::websocket {

class ServerWsUpgrader {
 public:
  explicit ServerWsUpgrader(std::string ws_path) : ws_path_(std::move(ws_path)) {}

  // The whole upgrade runs within `limit`: a client that trickles its
  // request or never ends it fails with Timeout.
  io::Task<base::Result<io::StreamConnPtr>> upgrade(io::StreamConnPtr conn, io::Duration limit) const;

  // Whether a request path (query cut off) is this inbound's: a path
  // ending in '/' takes every path under it, any other only itself.
  bool path_matches(std::string_view path) const;

 private:
  io::Task<base::Result<io::StreamConnPtr>> upgrade_now(io::StreamConnPtr conn) const;

  std::string ws_path_;
};

// What the configuration gives every inbound, which asks it once for the
// upgrader of its `ws-path`.
class ServerWsUpgraderFactory {
 public:
  virtual ~ServerWsUpgraderFactory() = default;
  virtual std::shared_ptr<const ServerWsUpgrader> build(std::string ws_path) const {
    return std::make_shared<const ServerWsUpgrader>(std::move(ws_path));
  }
};

}  // namespace vexa::stream::websocket

/*
 * Turns an accepted connection into a server-side WebSocket stream. upgrade() puts a time limit
 * around upgrade_now(), which reads the request head, checks path and headers in turn, sends the
 * reply and only then builds the WebSocketConn. The connection is moved in at the start, so a
 * failed step returns an error and no connection.
 */
#include "stream/websocket/upgrader.hpp"

#include "io/with_timeout.hpp"
#include "proto/websocket/handshake.hpp"
#include "stream/stream_io.hpp"
#include "stream/websocket/head_reader.hpp"
#include "stream/websocket/websocket_conn.hpp"

namespace vexa::stream::websocket {

namespace ws = proto::websocket;
using base::BaseError;
using base::Result;

bool ServerWsUpgrader::path_matches(std::string_view path) const {
  // With "/ws/" configured, "/ws/a" passes and "/ws" does not. An empty ws_path_ falls through to
  // the comparison below and matches only an empty path.
  if (!ws_path_.empty() && ws_path_.ends_with('/')) return path.starts_with(ws_path_);
  return path == ws_path_;
}

io::Task<Result<io::StreamConnPtr>> ServerWsUpgrader::upgrade(io::StreamConnPtr conn, io::Duration limit) const {
  auto done = co_await io::with_timeout(upgrade_now(std::move(conn)), limit);
  // The outer result is the timer's and the inner one the upgrade's own, so a refusal within the
  // limit keeps its error.
  if (!done) co_return base::fail(BaseError::timeout());
  co_return std::move(*done);
}

io::Task<Result<io::StreamConnPtr>> ServerWsUpgrader::upgrade_now(io::StreamConnPtr conn) const {
  auto kept = head_reading(std::move(conn));
  auto head = co_await read_http_head(*kept, ws::kRequestTooLarge);
  if (!head) co_return base::fail(std::move(head.error()));
  auto request = ws::parse_request_head(*head);
  if (!request) co_return base::fail(std::move(request.error()));
  if (!path_matches(ws::path_without_query(request->target)))
    co_return base::fail(BaseError::message("websocket: 入站 ws-path 不匹配"));
  const auto key = ws::find_header(request->headers, "Sec-WebSocket-Key");
  if (!key || key->empty())
    co_return base::fail(BaseError::message(
        "websocket: 入站缺 Sec-WebSocket-Key（http-upgrade 延后 [L-WS-INBOUND-SERVER-HTTPUPGRADE-DEFERRED]）"));
  if (ws::find_header(request->headers, "Sec-WebSocket-Protocol"))
    co_return base::fail(
        BaseError::message("websocket: 入站 early-data 延后 [L-WS-INBOUND-SERVER-EARLYDATA-DEFERRED]"));
  const std::string reply = ws::build_server_response(ws::compute_accept_key(*key));
  if (auto r = co_await write_all(*kept, base::text_bytes(reply)); !r) co_return base::fail(std::move(r.error()));
  // Without a random source the stream draws no mask keys; bytes read past the head stay in
  // `kept`.
  co_return std::make_unique<WebSocketConn>(std::move(kept), nullptr);
}

}  // namespace vexa::stream::websocket

/*
 * Collects stream bytes in a PrefixedConn until a scan finds a whole HTTP head, then takes off
 * just that head. Later bytes stay for the next reader.
 */
#include "stream/websocket/head_reader.hpp"

#include <algorithm>

#include "proto/websocket/handshake.hpp"

namespace vexa::stream::websocket {

namespace ws = proto::websocket;

std::unique_ptr<io::PrefixedConn> head_reading(io::StreamConnPtr inner) {
  return std::make_unique<io::PrefixedConn>(std::move(inner), base::Bytes{}, io::PrefixedConn::kRefillChunk);
}

io::Task<base::Result<base::Bytes>> read_http_head(io::PrefixedConn& conn, std::string_view too_large) {
  std::size_t searched = 0;
  for (;;) {
    // Taken anew each round, since read_more changes what is kept.
    const base::ConstByteSpan held = conn.unread();
    const ws::HeadScan scan = ws::scan_head(held, searched);
    if (scan.state == ws::HeadScan::State::Complete) {
      // Copied out before consume, since held only views the bytes of conn.
      base::Bytes head(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(scan.length));
      conn.consume(scan.length);
      co_return head;
    }
    if (scan.state == ws::HeadScan::State::TooLarge)
      co_return base::fail(base::BaseError::message(std::string(too_large)));
    // Tells the next scan how much has already been searched.
    searched = held.size();
    // Never more than the limit in all: the scan has its answer by then.
    const std::size_t most = std::min(io::PrefixedConn::kRefillChunk, ws::kMaxHead - held.size());
    if (auto r = co_await conn.read_more(most); !r) co_return base::fail(std::move(r.error()));
  }
}

}  // namespace vexa::stream::websocket

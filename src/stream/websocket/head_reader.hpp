// Reads one HTTP head off a stream, in reads of what the socket holds
// rather than a byte at a time: what came after the head stays kept in the
// PrefixedConn, in front of the stream, for whoever reads next.
#pragma once

#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/prefixed_conn.hpp"

namespace vexa::stream::websocket {

// The head with its terminator; `too_large` when none ends within the
// head limit, Eof when the stream ends first.
io::Task<base::Result<base::Bytes>> read_http_head(io::PrefixedConn& conn, std::string_view too_large);

// A kept-bytes layer over `inner` for a head reader: reads of a frame head
// afterwards take what the socket holds in one call.
std::unique_ptr<io::PrefixedConn> head_reading(io::StreamConnPtr inner);

}  // namespace vexa::stream::websocket

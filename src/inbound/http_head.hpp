// The HTTP/1.x heads of the HTTP proxy inbound read from a stream, with the
// line, header and byte limits; the text itself is proto/http1's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "io/conn.hpp"
#include "io/prefixed_conn.hpp"
#include "proto/http1/head.hpp"
#include "proto/http1/uri.hpp"
#include "rt/byte_budget.hpp"

namespace vexa::inbound {

using base::Result;

using proto::http1::HeaderList;
using proto::http1::kMaxHeadBytes;
using proto::http1::kMaxHeaders;
using proto::http1::kMaxHeadLine;
using proto::http1::RequestHead;
using proto::http1::ResponseHead;

// Most bytes the request heads being read across the process may hold at
// once: past it a head that needs more is refused, as one too long is.
// Honest heads take a kilobyte or two, so thousands fit; 64 KiB heads held
// open on purpose no longer take the router's memory.
inline constexpr std::size_t kHeadBytesInFlight = 8 * 1024 * 1024;
// Most bytes one read of a head takes from the stream.
inline constexpr std::size_t kHeadReadChunk = io::PrefixedConn::kRefillChunk;

// One line of a head without its LF (and one CR before it), read from the
// kept bytes of `in` and refilled from its stream. `budget` is what the head
// may still take; it shrinks by the line's bytes. What the line's reads
// bring (the buffer they fill) is added to `hold` when given.
io::Task<Result<std::string>> read_line(io::PrefixedConn& in, std::size_t& budget,
                                        rt::ByteBudget::Hold* hold = nullptr);

// `bytes_in_flight`, when given, is charged with what the head's reads
// bring until the head has been read or refused.
io::Task<Result<RequestHead>> read_request_head(io::PrefixedConn& in, rt::ByteBudget* bytes_in_flight = nullptr);
io::Task<Result<ResponseHead>> read_response_head(io::PrefixedConn& in);

}  // namespace vexa::inbound

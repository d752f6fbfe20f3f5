// The pieces one relay direction moves bytes with: a chunk through a pooled
// buffer over any stream connection, and splice(2) between two kernel sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "base/error.hpp"
#include "io/conn.hpp"

namespace vexa::relay::detail {

using base::Result;

inline constexpr std::size_t kChunkSize = 32768;

// The outcome of a read: an end of stream ends the direction with success.
Result<> eof_is_success(Result<> r);

// One read through a pooled chunk buffer and the write of what it brought.
// nullopt while the direction goes on; otherwise the direction's result.
io::Task<std::optional<Result<>>> copy_chunk(io::StreamConn& src, io::StreamConn& dst);

// Copies with splice(2) from `in` to `out`, the kernel sockets beneath src
// and dst. A pipe is held only while bytes are in flight; chunks go through
// a buffer when no pipe can be had. `pair_closed` is set when the relay has
// closed one of the two connections: a spliced direction that never waits
// would not otherwise notice.
io::Task<Result<>> copy_spliced(io::StreamConn& src, io::StreamConn& dst, io::KernelStream& in,
                                io::KernelStream& out, const std::atomic<bool>& pair_closed);

}  // namespace vexa::relay::detail

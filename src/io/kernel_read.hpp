// A read step on a kernel socket taken past its connection, by a layer
// over it that has bytes to read now and must not wait for them.
#pragma once

#include <cstddef>
#include <optional>

#include "io/conn.hpp"

namespace vexa::io {

// One non-blocking recv(2) on `socket` into `out`: the count (0 at the end
// of the stream), nullopt when it would block, or the error. The socket
// learns of a step that would block, and of the end or failure its input
// met, as KernelStream asks of steps past it.
std::optional<Result<std::size_t>> read_now(KernelStream& socket, ByteSpan out);

}  // namespace vexa::io

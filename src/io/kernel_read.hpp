// A read step on a kernel socket taken past its connection, by a layer
// over it that has bytes to read now and must not wait for them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "io/conn.hpp"
#include "io/syscall_step.hpp"

namespace vexa::io {

// One non-blocking read system call on `socket`, made by `call` (a
// function returning ssize_t, errno set on failure): the count (0 at the
// end of the stream), nullopt when it would block, or the error. The
// socket learns of a step that would block, and of the end or failure its
// input met, as KernelStream asks of steps past it.
template <typename Call>
std::optional<Result<std::size_t>> read_step(KernelStream& socket, Call call) {
  // Taken before the step: a report that comes meanwhile keeps the readiness.
  const std::uint32_t mark = socket.readiness_mark(Direction::Read);
  int error_number = 0;
  auto got = syscall_step(keeping_errno(error_number, call));
  if (!got) {
    socket.would_block(Direction::Read, mark);
  } else if (!*got) {
    socket.spliced_end(error_number);
  } else if (**got == 0) {
    socket.spliced_end(0);
  }
  return got;
}

// read_step with one recv(2) into `out`.
std::optional<Result<std::size_t>> read_now(KernelStream& socket, ByteSpan out);

// read_step with one recvmsg(2) across `parts`, each filled before the
// next: a frame's payload read straight into the buffer it belongs in, and
// the bytes behind it into another. At most 8 parts are offered; empty
// ones are passed over. A read that comes back short, which empties a
// stream socket's queue, clears the read readiness as a step that would
// block does (see KernelStream::read_drained).
std::optional<Result<std::size_t>> read_now_scattered(KernelStream& socket, std::span<const ByteSpan> parts);

}  // namespace vexa::io

// A write step on a kernel socket taken past its connection, by a layer
// over it that has bytes to send now and would rather not wait: the step
// costs no coroutine of the connection's, and the socket's readiness
// learns of it as KernelStream asks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "io/conn.hpp"
#include "io/syscall_step.hpp"

namespace vexa::io {

// One non-blocking write system call on `socket` made by `call` (a
// function returning ssize_t, errno set on failure), a send or a splice
// into it: the count, nullopt when it would block (the socket's write
// readiness cleared then), or the error.
template <typename Call>
std::optional<Result<std::size_t>> write_step(KernelStream& socket, Call call) {
  // Taken before the step: a report that comes meanwhile keeps the readiness.
  const std::uint32_t mark = socket.readiness_mark(Direction::Write);
  auto put = syscall_step(call);
  if (!put) socket.would_block(Direction::Write, mark);
  return put;
}

// One non-blocking send of `parts` in order (a single part with send(2),
// several with one sendmsg(2), at most 64; empty ones passed over): the
// count taken, nullopt when the socket would block (its write readiness
// cleared then), or the error. Never raises SIGPIPE.
std::optional<Result<std::size_t>> write_now_gathered(KernelStream& socket, std::span<const ConstByteSpan> parts);

// `parts` past the first `n` bytes, the count a send took: the parts sent
// whole are left empty, one cut short keeps its rest. Whether nothing is
// left of them.
bool drop_sent(std::span<ConstByteSpan> parts, std::size_t n);

}  // namespace vexa::io

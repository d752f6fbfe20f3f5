#include "io/kernel_read.hpp"

#include <sys/socket.h>

#include "io/syscall_step.hpp"

namespace vexa::io {

std::optional<Result<std::size_t>> read_now(KernelStream& socket, ByteSpan out) {
  // Taken before the step: a report that comes meanwhile keeps the readiness.
  const std::uint32_t mark = socket.readiness_mark(Direction::Read);
  int error_number = 0;
  auto got = syscall_step(keeping_errno(
      error_number, [&] { return ::recv(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT); }));
  if (!got) {
    socket.would_block(Direction::Read, mark);
  } else if (!*got) {
    socket.spliced_end(error_number);
  } else if (**got == 0 && !out.empty()) {
    socket.spliced_end(0);
  }
  return got;
}

}  // namespace vexa::io

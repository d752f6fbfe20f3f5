#include "io/kernel_read.hpp"

#include <sys/socket.h>

namespace vexa::io {

std::optional<Result<std::size_t>> read_now(KernelStream& socket, ByteSpan out) {
  // An empty read's 0 is no end.
  if (out.empty()) return Result<std::size_t>(0);
  return read_step(socket, [&] { return ::recv(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT); });
}

}  // namespace vexa::io

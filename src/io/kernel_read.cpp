/*
 * Makes one non-blocking receive on a kernel socket, into one buffer or across several, while
 * read_step tells the socket of a would-block, an end or a failure.
 */
#include "io/kernel_read.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

namespace vexa::io {

std::optional<Result<std::size_t>> read_now(KernelStream& socket, ByteSpan out) {
  // An empty read's 0 is no end.
  if (out.empty()) return Result<std::size_t>(0);
  return read_step(socket, [&] { return ::recv(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT); });
}

std::optional<Result<std::size_t>> read_now_scattered(KernelStream& socket, std::span<const ByteSpan> parts) {
  std::array<iovec, 8> vec{};
  std::size_t count = 0;
  std::size_t asked = 0;
  for (ByteSpan part : parts) {
    if (part.empty()) continue;
    if (count == vec.size()) break;
    vec[count].iov_base = part.data();
    vec[count].iov_len = part.size();
    // Counts only parts offered, so a ninth one left out cannot make a full read look short.
    asked += part.size();
    ++count;
  }
  // An empty read's 0 is no end.
  if (count == 0) return Result<std::size_t>(0);
  msghdr msg{};
  msg.msg_iov = vec.data();
  msg.msg_iovlen = count;
  const std::uint32_t mark = socket.readiness_mark(Direction::Read);
  auto got = read_step(socket, [&] { return ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT); });
  // Parts of 5 and 4096 bytes ask for 4101: a count of 1000 is short and reported, 4101 is not, as
  // more may be queued.
  if (got && *got && **got > 0 && **got < asked) (void)socket.read_drained(mark);
  return got;
}

}  // namespace vexa::io

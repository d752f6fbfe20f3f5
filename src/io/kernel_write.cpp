/*
 * Sends a list of byte ranges with one non-blocking call and trims the list by the count taken, so
 * a caller can repeat both until drop_sent returns true.
 */
#include "io/kernel_write.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

#include "io/syscall_step.hpp"

namespace vexa::io {

std::optional<Result<std::size_t>> write_now_gathered(KernelStream& socket, std::span<const ConstByteSpan> parts) {
  std::array<iovec, 64> vec{};
  std::size_t count = 0;
  for (ConstByteSpan part : parts) {
    if (part.empty()) continue;
    // Parts past the 64th are not in the returned count, so drop_sent keeps them for a later send.
    if (count == vec.size()) break;
    vec[count].iov_base = const_cast<std::uint8_t*>(part.data());
    vec[count].iov_len = part.size();
    ++count;
  }
  if (count == 0) return Result<std::size_t>(0);
  const int fd = socket.native_handle();
  return write_step(socket, [&] {
    // One part needs no message header: send(2) is the shorter road.
    if (count == 1) return ::send(fd, vec[0].iov_base, vec[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    msghdr msg{};
    msg.msg_iov = vec.data();
    msg.msg_iovlen = count;
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

bool drop_sent(std::span<ConstByteSpan> parts, std::size_t n) {
  bool empty = true;
  for (ConstByteSpan& part : parts) {
    // With parts of 5 and 10 bytes and n = 8, the first loses 5 and the second 3, keeping 7, so
    // the result is false.
    const std::size_t k = std::min(n, part.size());
    part = part.subspan(k);
    n -= k;
    empty = empty && part.empty();
  }
  return empty;
}

}  // namespace vexa::io

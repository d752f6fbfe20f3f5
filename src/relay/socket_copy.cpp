// The copying direction between two kernel sockets: non-blocking recv into
// one pooled chunk buffer and send out of it, for as long as the source has
// bytes, without a turn of the loop between chunks.
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "io/syscall_step.hpp"
#include "relay/busy_spell.hpp"
#include "relay/copy.hpp"

namespace vexa::relay::detail {
namespace {

using base::Buffer;

// A pooled chunk buffer as the conduit of a busy spell. Its bytes go out
// from the front; once all are out it takes from the start again.
class BufferConduit {
 public:
  BufferConduit() : buf_(Buffer::with_size(kChunkSize)) {}
  std::size_t capacity() const { return buf_.capacity(); }
  std::size_t held() const { return buf_.len(); }
  // Bounded by the free tail as well: what a short send left at the front
  // goes out before the buffer takes more.
  std::size_t room(std::size_t fill) const {
    return buf_.len() < fill ? std::min(fill - buf_.len(), buf_.free_len()) : 0;
  }
  std::optional<Result<std::size_t>> take(int fd, std::size_t len, int* error_number) {
    auto got = io::syscall_step(
        io::keeping_errno(*error_number, [&] { return ::recv(fd, buf_.free_bytes().data(), len, MSG_DONTWAIT); }));
    if (got && *got) buf_.extend(**got);
    return got;
  }
  std::optional<Result<std::size_t>> give(int fd) {
    auto put =
        io::syscall_step([&] { return ::send(fd, buf_.data().data(), buf_.len(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (put && *put) {
      buf_.advance(**put);
      if (buf_.empty()) buf_.reset();
    }
    return put;
  }
  // A read that would block has left nothing behind, nor one that took
  // less than it asked for.
  static bool missed_bytes(int) { return false; }
  static constexpr bool kShortTakeDrains = true;

 private:
  Buffer buf_;
};

}  // namespace

io::Task<Spell> copy_spell(io::KernelStream& in, io::KernelStream& out, const std::atomic<bool>& pair_closed,
                           Tally tally, std::size_t most) {
  BufferConduit conduit;
  co_return co_await move_while_busy(conduit, in, out, pair_closed, tally, most);
}

}  // namespace vexa::relay::detail

// The splice(2) direction: socket -> pipe -> socket, with no copy through
// user space, once the direction has copied its first bytes. Both sockets
// are non-blocking; SPLICE_F_NONBLOCK keeps the pipe side from blocking
// too, so every call returns at once and readiness is awaited through the
// connections' kernel views.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "io/syscall_step.hpp"
#include "relay/busy_spell.hpp"
#include "relay/copy.hpp"
#include "relay/pipe_pool.hpp"

namespace vexa::relay::detail {
namespace {

using base::BaseError;

// What a destination socket may hold beyond the bytes TCP has sent. Left
// alone, a socket whose reader is slower than the relay's source queues up
// to its whole send buffer, which autotuning grows to megabytes for each
// connection: memory a router does not have, and a backlog that the
// reader's acknowledgements then push out in the reader's own time. The
// bytes in flight stay bounded by the congestion window alone, so a long
// fast path keeps its rate; the reserve only has to outlast one wake-up of
// the relay at the link's rate.
constexpr int kUnsentReserve = 64 * 1024;

// One splice(2) call, as a step: the count moved, nullopt when it would
// block, or the converted error, whose number goes to `error_number` when
// given.
std::optional<Result<std::size_t>> splice_step(int from, int to, std::size_t len, int* error_number = nullptr) {
  int unused = 0;
  return io::syscall_step(io::keeping_errno(error_number ? *error_number : unused,
                                            [=] { return splice_nonblocking(from, to, len); }));
}

// Whether the socket has nothing queued for its reader: no byte, no end of
// stream and no error. Peeks, so nothing is taken.
bool nothing_queued(int fd) {
  std::uint8_t byte;
  return !io::syscall_step([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
}

// A leased pipe as the conduit of a busy spell.
class PipeConduit {
 public:
  explicit PipeConduit(PipeLease& pipe) : pipe_(pipe) {}
  std::size_t capacity() const { return pipe_.capacity(); }
  std::size_t held() const { return pipe_.held; }
  std::size_t room(std::size_t fill) const { return pipe_.held < fill ? fill - pipe_.held : 0; }
  std::optional<Result<std::size_t>> take(int fd, std::size_t len, int* error_number) {
    auto got = splice_step(fd, pipe_.write_fd(), len, error_number);
    if (got && *got) pipe_.held += **got;
    return got;
  }
  std::optional<Result<std::size_t>> give(int fd) {
    auto put = splice_step(pipe_.read_fd(), fd, pipe_.held);
    if (put && *put) pipe_.held -= **put;
    return put;
  }
  // A splice can refuse what a read would take.
  static bool missed_bytes(int fd) { return !nothing_queued(fd); }
  static constexpr bool kShortTakeDrains = false;

 private:
  PipeLease& pipe_;
};

// Once, when a direction turns busy, before its first splice: splice(2)
// cannot pass MSG_NOSIGNAL, so a write to a peer that has gone must not
// raise SIGPIPE; and `out` is told to hold little beyond what it has sent.
void prepare_busy(io::KernelStream& out) {
  ignore_sigpipe_once();
  // Refused by a socket that is not TCP, which then keeps its own pace.
  (void)::setsockopt(out.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentReserve, sizeof kUnsentReserve);
}

}  // namespace

io::Task<std::optional<Result<>>> splice_round(io::StreamConn& src, io::StreamConn& dst, io::KernelStream& in,
                                               io::KernelStream& out, std::size_t& copied,
                                               const std::atomic<bool>& pair_closed, Tally tally) {
  if (pair_ended(pair_closed, in, out)) co_return base::fail(BaseError::closed());
  if (copied < kCopiedBeforeSplice) {
    Spell spell = co_await copy_spell(in, out, pair_closed, tally, kCopiedBeforeSplice - copied);
    copied += spell.taken;
    if (copied >= kCopiedBeforeSplice && !spell.end) prepare_busy(out);
    co_return std::move(spell.end);
  }
  std::optional<PipeLease> pipe = PipeLease::take();
  // Without a pipe (descriptor limits) the spell copies through a buffer.
  if (!pipe) co_return (co_await copy_spell(in, out, pair_closed, tally)).end;
  PipeConduit conduit(*pipe);
  Spell spell = co_await move_while_busy(conduit, in, out, pair_closed, tally);
  if (!spell.through_buffer) co_return std::move(spell.end);
  co_return co_await copy_chunk(src, dst, tally);
}

}  // namespace vexa::relay::detail

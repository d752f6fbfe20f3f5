// The splice(2) direction: socket -> pipe -> socket, with no copy through
// user space. Both sockets are non-blocking; SPLICE_F_NONBLOCK keeps the
// pipe side from blocking too, so every call returns at once and readiness
// is awaited through the connections' kernel views.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "io/runtime.hpp"
#include "io/syscall_step.hpp"
#include "relay/copy.hpp"
#include "relay/pipe_pool.hpp"

namespace vexa::relay::detail {
namespace {

namespace asio = boost::asio;
using base::BaseError;

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// A direction whose bytes never have to wait gives the other direction and
// the strand's other work a turn after this many bytes.
constexpr std::size_t kYieldAfter = std::size_t{4} << 20;
// What a direction keeps in its pipe while its destination is not keeping up.
constexpr std::size_t kLaggingFill = 64 * 1024;
// A spell that took less than this from its source checks the source once
// more before the direction idles (see move_while_busy).
constexpr std::size_t kShortSpell = 64 * 1024;

// A write to a socket whose peer has gone raises SIGPIPE unless the send
// says MSG_NOSIGNAL, which splice has no way to pass.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// One splice(2) call, as a step: the count moved, nullopt when it would
// block, or the converted error, whose number goes to `error_number` when
// given.
std::optional<Result<std::size_t>> splice_step(int from, int to, std::size_t len, int* error_number = nullptr) {
  int unused = 0;
  return io::syscall_step(io::keeping_errno(error_number ? *error_number : unused, [=] {
    return ::splice(from, nullptr, to, nullptr, len, kSpliceFlags);
  }));
}

// Whether the socket has nothing queued for its reader: no byte, no end of
// stream and no error. Peeks, so nothing is taken.
bool nothing_queued(int fd) {
  std::uint8_t byte;
  return !io::syscall_step([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
}

// Whether the relay or anyone else has closed either connection: a closed
// connection keeps its descriptor until it is dropped, so splices through
// it would go on working.
bool pair_ended(const std::atomic<bool>& pair_closed, const io::KernelStream& in, const io::KernelStream& out) {
  return pair_closed.load(std::memory_order_relaxed) || in.closed() || out.closed();
}

// Keeps the source's input from waking the loop for as long as it lives,
// when `pause` says so.
class InputPause {
 public:
  InputPause(io::KernelStream& in, bool pause) : in_(pause ? &in : nullptr) {
    if (in_) in_->watch_input(false);
  }
  ~InputPause() {
    if (in_) in_->watch_input(true);
  }
  InputPause(const InputPause&) = delete;
  InputPause& operator=(const InputPause&) = delete;

 private:
  io::KernelStream* in_;
};

// How a busy spell of a direction ended.
struct Spell {
  std::optional<Result<>> end;  // the direction's result, once it has ended
  // The source holds bytes a splice would not take: one chunk goes through a
  // buffer before the direction splices again.
  bool through_buffer = false;
};

// Moves bytes through `pipe` for as long as the source has any. While the
// destination is full the pipe keeps taking from the source, so the sender
// is not held up by the relay's wait, but only up to kLaggingFill: past it,
// bytes wait in the source socket, where TCP's window bounds them, instead
// of pinning memory in the pipe of every direction with a slow reader.
// Ends once the source is drained and the pipe empty (the direction idles),
// or with the direction's result: the bytes the pipe holds when the source
// ends are written out first.
//
// A pipe is full by its slots as well as by its bytes: each segment spliced
// in takes a slot however small it is, so a few hundred small segments
// fill it. A splice into a pipe that holds bytes cannot tell that apart
// from a source with nothing queued: the source counts as drained only
// when a splice into the empty pipe finds nothing.
io::Task<Spell> move_while_busy(PipeLease& pipe, io::KernelStream& in, io::KernelStream& out,
                                const std::atomic<bool>& pair_closed, Tally tally) {
  std::optional<Result<>> ending;  // the source's end, once seen
  bool lagging = false;            // the destination filled up since the pipe was last empty
  std::size_t since_yield = 0;
  std::size_t taken = 0;  // from the source in this spell
  for (;;) {
    const std::size_t fill = lagging ? std::min(kLaggingFill, pipe.capacity()) : pipe.capacity();
    bool source_drained = false;  // the source has nothing queued
    bool source_held = false;     // the source gave nothing while the pipe held bytes
    if (!ending && pipe.held < fill) {
      int error_number = 0;
      // The number, for the socket's own record of how its input ended.
      const std::uint32_t mark = in.readiness_mark(io::Direction::Read);
      std::optional<Result<std::size_t>> got =
          splice_step(in.native_handle(), pipe.write_fd(), fill - pipe.held, &error_number);
      if (!got && pipe.held > 0) {
        // The pipe's slots or the source ran out: the bytes go out first and
        // the source is asked again, its readiness kept meanwhile.
        source_held = true;
      } else if (!got) {
        // A short spell asks the socket once more before the direction
        // idles: a source left with bytes and no new edge to come would stall
        // the connection. A long one spares the bulk path the call.
        if (taken < kShortSpell && !nothing_queued(in.native_handle())) co_return Spell{std::nullopt, true};
        in.would_block(io::Direction::Read, mark);
        source_drained = true;
      } else if (!*got) {
        ending = base::fail(got->error());
        in.spliced_end(error_number);
      } else if (**got == 0) {
        ending = Result<>{};
        in.spliced_end(0);
      } else {
        pipe.held += **got;
        taken += **got;
        tally.read(**got);
      }
    }
    bool sink_full = false;
    if (pipe.held > 0) {
      const std::uint32_t mark = out.readiness_mark(io::Direction::Write);
      std::optional<Result<std::size_t>> put = splice_step(pipe.read_fd(), out.native_handle(), pipe.held);
      if (!put) {
        out.would_block(io::Direction::Write, mark);
        sink_full = lagging = true;
      } else if (!*put || **put == 0) {
        // The source's error, when it failed first, is the direction's.
        if (ending && !*ending) co_return Spell{std::move(ending)};
        if (!*put) co_return Spell{base::fail(put->error())};
        co_return Spell{base::fail(BaseError::from_io(base::IoError::from_kind(base::IoErrorKind::WriteZero)))};
      } else {
        pipe.held -= **put;
        tally.written(**put);
        since_yield += **put;
        if (pipe.held == 0) lagging = false;
      }
    }
    if (pipe.held == 0 && ending) co_return Spell{std::move(ending)};
    if (source_drained) co_return Spell{};  // the pipe was empty: nothing is in flight
    if (pair_ended(pair_closed, in, out)) co_return Spell{base::fail(BaseError::closed())};
    if (sink_full && (source_held || ending || pipe.held >= fill)) {
      // A source that still has bytes is being fed by its peer, and each of
      // its segments would wake the loop while this direction waits.
      const InputPause pause(in, !ending && !source_held);
      if (auto w = co_await out.wait_writable(); !w) {
        co_await io::throw_if_aborted();
        co_return Spell{std::move(w)};
      }
      since_yield = 0;
    } else if (since_yield >= kYieldAfter) {
      since_yield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await io::throw_if_aborted();
    }
  }
}

}  // namespace

void prepare_splice() {
  ignore_sigpipe_once();
}

io::Task<std::optional<Result<>>> splice_round(io::StreamConn& src, io::StreamConn& dst, io::KernelStream& in,
                                               io::KernelStream& out, const std::atomic<bool>& pair_closed,
                                               Tally tally) {
  if (pair_ended(pair_closed, in, out)) co_return base::fail(BaseError::closed());
  if (std::optional<PipeLease> pipe = PipeLease::take()) {
    Spell spell = co_await move_while_busy(*pipe, in, out, pair_closed, tally);
    if (!spell.through_buffer) co_return std::move(spell.end);
  }
  co_return co_await copy_chunk(src, dst, tally);
}

}  // namespace vexa::relay::detail

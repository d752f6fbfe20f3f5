// A busy spell of one relay direction between two kernel sockets: bytes go
// from the source into a conduit (a pipe spliced into, or a buffer read
// into) and on to the destination, without a turn of the loop between
// steps, for as long as the source has any. The conduit is taken for the
// spell only, so an idle direction holds none.
//
// A conduit offers:
//   std::size_t held() const;          bytes taken and not yet written
//   std::size_t room(std::size_t fill) the most the next take may bring in
//                                      while held stays under `fill`
//   std::size_t capacity() const;
//   take(int fd, std::size_t len, int* error_number)
//                                      one step from the source socket
//   give(int fd)                       one step to the destination socket
// with steps shaped as io::syscall_step's, and
//   bool missed_bytes(int fd)          whether a take into the empty conduit
//                                      that found nothing left bytes in the
//                                      socket (see Spell::through_buffer)
//   bool kShortTakeDrains              whether a take that brought less than
//                                      it asked for emptied the socket (a
//                                      read does; a splice may stop at the
//                                      pipe's slots)
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "io/runtime.hpp"
#include "relay/copy.hpp"

namespace vexa::relay::detail {

// A direction whose bytes never have to wait gives the other direction and
// the strand's other work a turn after this many bytes.
inline constexpr std::size_t kYieldAfter = std::size_t{4} << 20;
// What a direction keeps in its conduit while its destination is not
// keeping up.
inline constexpr std::size_t kLaggingFill = 64 * 1024;
// A spell that took less than this from its source checks the source once
// more before the direction idles (see move_while_busy).
inline constexpr std::size_t kShortSpell = 64 * 1024;

// Whether the relay or anyone else has closed either connection: a closed
// connection keeps its descriptor until it is dropped, so steps through it
// would go on working.
inline bool pair_ended(const std::atomic<bool>& pair_closed, const io::KernelStream& in, const io::KernelStream& out) {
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
  // The source holds bytes the conduit would not take: one chunk goes
  // through the connection's own read before the direction goes on.
  bool through_buffer = false;
  std::size_t taken = 0;  // from the source
};

// Moves bytes through `conduit` for as long as the source has any, or until
// it has taken `most` from the source and written them out. While
// the destination is full the conduit keeps taking from the source, so the
// sender is not held up by the relay's wait, but only up to kLaggingFill:
// past it, bytes wait in the source socket, where TCP's window bounds them,
// instead of pinning memory in every direction with a slow reader. Ends
// once the source is drained and the conduit empty (the direction idles),
// or with the direction's result: the bytes the conduit holds when the
// source ends are written out first.
//
// A take that finds nothing while the conduit holds bytes does not prove
// the source drained (a pipe is full by its slots as well as by its bytes:
// each segment spliced in takes one, however small): the source counts as
// drained only when a take into the empty conduit finds nothing.
template <class Conduit>
io::Task<Spell> move_while_busy(Conduit& conduit, io::KernelStream& in, io::KernelStream& out,
                                const std::atomic<bool>& pair_closed, Tally tally, std::size_t most = SIZE_MAX) {
  namespace asio = boost::asio;
  std::optional<Result<>> ending;  // the source's end, once seen
  bool lagging = false;            // the destination filled up since the conduit was last empty
  std::size_t since_yield = 0;
  std::size_t taken = 0;  // from the source in this spell
  bool dry = false;       // the last take emptied the source, which said so
  for (;;) {
    const std::size_t fill = lagging ? std::min(kLaggingFill, conduit.capacity()) : conduit.capacity();
    const bool taking = !ending && taken < most;
    const std::size_t room = taking ? std::min(conduit.room(fill), most - taken) : 0;
    bool source_drained = false;  // the source has nothing queued
    bool source_held = false;     // the source gave nothing while the conduit held bytes
    if (room > 0) {
      dry = false;
      int error_number = 0;
      // The number, for the socket's own record of how its input ended.
      const std::uint32_t mark = in.readiness_mark(io::Direction::Read);
      std::optional<Result<std::size_t>> got = conduit.take(in.native_handle(), room, &error_number);
      if (!got && conduit.held() > 0) {
        // The conduit or the source ran out: the bytes go out first and the
        // source is asked again, its readiness kept meanwhile.
        source_held = true;
      } else if (!got) {
        // A short spell asks the socket once more before the direction
        // idles: a source left with bytes and no new edge to come would stall
        // the connection. A long one spares the bulk path the call.
        if (taken < kShortSpell && conduit.missed_bytes(in.native_handle())) co_return Spell{std::nullopt, true, taken};
        in.would_block(io::Direction::Read, mark);
        source_drained = true;
      } else if (!*got) {
        ending = base::fail(got->error());
        in.spliced_end(error_number);
      } else if (**got == 0) {
        ending = Result<>{};
        in.spliced_end(0);
      } else {
        taken += **got;
        tally.read(**got);
        // No take more to find the socket dry: a message's spell costs one
        // read instead of two.
        dry = Conduit::kShortTakeDrains && **got < room && in.read_drained(mark);
      }
    }
    bool sink_full = false;
    if (conduit.held() > 0) {
      const std::uint32_t mark = out.readiness_mark(io::Direction::Write);
      std::optional<Result<std::size_t>> put = conduit.give(out.native_handle());
      if (!put) {
        out.would_block(io::Direction::Write, mark);
        sink_full = lagging = true;
      } else if (!*put || **put == 0) {
        // The source's error, when it failed first, is the direction's.
        if (ending && !*ending) co_return Spell{std::move(ending)};
        if (!*put) co_return Spell{base::fail(put->error())};
        co_return Spell{base::fail(base::BaseError::from_io(base::IoError::from_kind(base::IoErrorKind::WriteZero)))};
      } else {
        tally.written(**put);
        since_yield += **put;
        if (conduit.held() == 0) lagging = false;
      }
    }
    if (conduit.held() == 0 && ending) co_return Spell{std::move(ending), false, taken};
    // The conduit was empty, or the spell has taken its share: nothing is
    // in flight. A source left with bytes keeps its readiness.
    if (source_drained || (conduit.held() == 0 && (dry || !taking))) co_return Spell{std::nullopt, false, taken};
    if (pair_ended(pair_closed, in, out)) co_return Spell{base::fail(base::BaseError::closed())};
    if (sink_full && (source_held || !taking || conduit.room(fill) == 0)) {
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

}  // namespace vexa::relay::detail

#include "relay/relay.hpp"

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "io/child_task.hpp"
#include "io/parked_readable.hpp"
#include "io/runtime.hpp"
#include "relay/copy.hpp"
#include "relay/half_closed.hpp"

namespace vexa::relay {
namespace detail {

using base::BaseError;
using base::Buffer;

Result<> eof_is_success(Result<> r) {
  if (!r && r.error().is(BaseError::Kind::Eof)) return {};
  return r;
}

io::Task<std::optional<Result<>>> copy_chunk(io::StreamConn& src, io::StreamConn& dst, Tally tally) {
  Buffer buf = Buffer::with_size(kLayerChunkSize);
  if (auto r = co_await src.read_buffer(buf); !r) {
    co_await io::throw_if_aborted();
    co_return eof_is_success(std::move(r));
  }
  // A read that brought nothing is simply repeated; the buffer goes back
  // first so that a source that stays quiet holds none.
  if (buf.empty()) co_return std::nullopt;
  const std::size_t n = buf.len();
  tally.read(n);
  if (auto w = co_await dst.write_buffer(std::move(buf)); !w) {
    co_await io::throw_if_aborted();
    co_return w;
  }
  tally.written(n);
  co_return std::nullopt;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using base::Result;

// Where an idle direction waits without a parked wait: on the kernel
// socket once it splices.
io::Task<Result<>> source_readable(io::StreamConn& src, io::KernelStream* in) {
  return in ? in->wait_readable() : src.wait_readable();
}

// What a readable source is copied with: splice(2) when `in` and `out` are
// set, else a chunk through a buffer. nullopt while the direction goes on.
io::Task<std::optional<Result<>>> copy_round(io::StreamConn& src, io::StreamConn& dst, io::KernelStream* in,
                                             io::KernelStream* out, std::size_t& copied,
                                             const std::atomic<bool>& pair_closed, detail::Tally tally) {
  if (in) return detail::splice_round(src, dst, *in, *out, copied, pair_closed, tally);
  return detail::copy_chunk(src, dst, tally);
}

// What one direction shows the other: `beat` is odd while the direction
// waits for its source (or, copying through buffers, for its chunk to be
// read and written) and takes a new value at every wait, so a look now and
// a look later tell whether it has waited all along.
struct Pulse {
  std::uint32_t beat = 0;
  bool ended = false;
  void waits() { beat += 1 + (beat & 1); }
  void moves() { beat += beat & 1; }
};

struct RelayPair;

// A half-closed relay's entry on its sweep, made when a direction has ended
// in a half-close and dropped when the other ends: a small allocation per
// half-closed relay, where a place in the frame would cost every idle
// tunnel its size.
class Lingering final : public detail::HalfClosedWatch {
 public:
  Lingering(RelayPair& pair, const Pulse& open, io::StreamConn& a, io::StreamConn& b)
      : pair_(pair), open_(open), a_(a), b_(b) {}
  ~Lingering() { leave(); }

  std::uint32_t open_beat() const override { return open_.beat; }
  void cut() override;

  // Only for an executor that is not a worker context's own.
  std::unique_ptr<detail::HalfClosedSweep> own_sweep;

 private:
  RelayPair& pair_;
  const Pulse& open_;
  io::StreamConn& a_;
  io::StreamConn& b_;
};

// What the two directions of a relay share, in the relay's frame. Both run
// on the relay's executor, as does the sweep that watches the relay
// once it is half-closed; only `closed` is read from elsewhere.
struct RelayPair {
  RelayPair(const asio::any_io_executor& executor, io::Duration idle) : ex(executor), half_closed_idle(idle) {}

  // Called by the direction that ended first, once it has passed its end on
  // as a half-close, with its own two connections.
  void linger(int open_side, io::StreamConn& a, io::StreamConn& b) {
    lingering = std::make_unique<Lingering>(*this, pulse[open_side], a, b);
    detail::HalfClosedSweep::of(ex, lingering->own_sweep).add(*lingering, half_closed_idle);
  }
  bool lingers() const { return lingering && lingering->listed(); }

  const asio::any_io_executor& ex;
  // Set when the relay has closed one of the two connections.
  std::atomic<bool> closed{false};
  Pulse pulse[2];
  const io::Duration half_closed_idle;
  bool cut_off = false;  // the sweep closed both sides
  std::unique_ptr<Lingering> lingering;
};

void Lingering::cut() {
  pair_.cut_off = true;
  pair_.closed.store(true, std::memory_order_relaxed);
  (void)a_.close();
  (void)b_.close();
}

// Passes the end of a direction on: as a half-close after an orderly end
// when asked to, else as a close. Errors of it are dropped.
io::Task<> finish_direction(io::StreamConn& dst, bool half_close, std::atomic<bool>& pair_closed) {
  if (half_close) {
    if (io::CloseWrite* cw = dst.as_close_write()) (void)co_await cw->close_write();
    co_return;
  }
  pair_closed.store(true, std::memory_order_relaxed);
  (void)dst.close();
}

// Copies one direction until the source ends or a read or write fails, then
// passes its end on to the destination: with splice(2) once both
// connections show a kernel socket, else in chunks whose buffer is taken
// only when the source is readable and goes back with each write. The
// copy's result goes to `outcome`, which the relay's frame holds: the
// direction run as a child then carries no result through its spawn.
//
// An idle direction waits in this frame, with no frame of a copying mode
// beneath it, and the frame is kept small: every connection holds two.
io::Task<> run_direction(io::StreamConn& src, io::StreamConn& dst, bool half_close, RelayPair& pair, int side,
                         detail::Tally tally, Result<>& outcome) {
  Pulse& pulse = pair.pulse[side];
  // Set once both sides are kernel sockets; the direction splices from then on.
  io::KernelStream* in = nullptr;
  io::KernelStream* out = nullptr;
  // The source's frameless wait, when its kernel socket offers one.
  io::ParkedReadable* parked = nullptr;
  // Copied between the two kernel sockets before the direction splices.
  std::size_t copied = 0;
  std::optional<Result<>> end;
  while (!end) {
    if (!in) {
      // Asked again at every chunk: a wrapper that first serves bytes of its
      // own (a replay of sniffed bytes) hands out its socket once they are gone.
      in = src.kernel_stream();
      out = dst.kernel_stream();
      if (in && out) {
        parked = dynamic_cast<io::ParkedReadable*>(in);
      } else {
        in = out = nullptr;
      }
    }
    // Idle: no pipe and no buffer until the source has something, and no
    // frame of the wait's own where the socket can wait without one.
    Result<> ready;
    pulse.waits();
    if (parked) {
      ready = co_await io::parked_readable(*parked);
    } else {
      ready = co_await source_readable(src, in);
    }
    // A spell between kernel sockets moves bytes from its start, for as long
    // as it lasts.
    if (in) pulse.moves();
    if (!ready) {
      co_await io::throw_if_aborted();
      end = detail::eof_is_success(std::move(ready));
    } else if (in || !src.kernel_stream() || !dst.kernel_stream()) {
      end = co_await copy_round(src, dst, in, out, copied, pair.closed, tally);
    }  // else spliceable since: taken up at the top
    pulse.moves();
  }
  const bool half_closed = half_close && end->has_value();
  co_await finish_direction(dst, half_closed, pair.closed);
  pulse.ended = true;
  if (pair.cut_off && !end->has_value()) end = base::fail(base::BaseError::timeout());
  outcome = std::move(*end);
  if (pair.lingers()) {
    pair.lingering.reset();
  } else if (half_closed && !pair.pulse[1 - side].ended) {
    pair.linger(1 - side, src, dst);
  }
}

// The relay's second direction runs as a child task on the relay's
// executor while the first runs in the relay's own frame: two directions for
// the price of one spawned task. A child that fails otherwise than by its
// result ends the relay, as an error of its direction would: closing both
// sides ends the other.
struct CloseBothOnFailure {
  io::StreamConn& a;
  io::StreamConn& b;
  std::atomic<bool>& pair_closed;
  void operator()() const {
    pair_closed.store(true, std::memory_order_relaxed);
    (void)a.close();
    (void)b.close();
  }
};

io::Task<RelayEndsPtr> already_opened(RelayEndsPtr ends) { co_return ends; }

// Ends whose outbound side does its own work on another worker (a stream of
// a session that lives there) are relayed from that worker: every read and
// write of the relay would otherwise cross between threads twice. Hands
// them over to a relay there and says so; nothing when they stay.
bool hand_over_home(RelayEndsPtr& ends, const asio::any_io_executor& here, io::Duration half_closed_idle) {
  const asio::any_io_executor* home = ends->b().home_executor();
  if (home == nullptr || *home == here) return false;
  io::spawn_detached_task(*home, relay_opened(already_opened(std::move(ends)), half_closed_idle));
  return true;
}

// relay_streams and relay_opened in one body, which either gets its ends
// from `opening` or is given them. R is RelayResults or void (the results
// are dropped).
template <class R>
io::Task<R> run_relay(std::optional<io::Task<RelayEndsPtr>> opening, io::StreamConn* a, io::StreamConn* b,
                      TrafficObserver* observer, io::Duration half_closed_idle) {
  RelayEndsPtr ends;
  const auto ex = co_await asio::this_coro::executor;
  if (opening) {
    ends = co_await std::move(*opening);
    if (!ends) co_return R();
    if constexpr (std::is_void_v<R>) {
      if (hand_over_home(ends, ex, half_closed_idle)) co_return;
    }
    a = &ends->a();
    b = &ends->b();
    observer = ends->observer();
  }
  // The relay owns both ends from here: their sockets wake this task's
  // loop, before either direction waits on them.
  for (io::StreamConn* end : {a, b})
    if (io::KernelStream* k = end->kernel_stream()) k->serve_from(ex);
  // Fixed once: a connection that offers a half-close at the start gets its
  // peer's orderly end as a half-close for the whole relay.
  const bool half_close_b = b->as_close_write() != nullptr;
  const bool half_close_a = a->as_close_write() != nullptr;
  RelayPair pair(ex, half_closed_idle);
  Result<> a_to_b;
  Result<> b_to_a_outcome;
  io::ChildTask<void, CloseBothOnFailure> b_to_a(
      ex, run_direction(*b, *a, half_close_a, pair, 1, detail::Tally(observer, false), b_to_a_outcome),
      CloseBothOnFailure{*a, *b, pair.closed});
  std::exception_ptr aborted;
  try {
    co_await run_direction(*a, *b, half_close_b, pair, 0, detail::Tally(observer, true), a_to_b);
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) b_to_a.abort();
  // Waiting for the child must not throw on our own abort: its frame refers
  // to this one.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await b_to_a.join();
  co_await asio::this_coro::throw_if_cancelled(true);
  if (aborted) std::rethrow_exception(aborted);
  io::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  b_to_a.take_result();
  if constexpr (!std::is_void_v<R>) co_return RelayResults{std::move(a_to_b), std::move(b_to_a_outcome)};
}

}  // namespace

// Plain functions: a frame of their own would sit above the relay's for its
// whole life.
io::Task<RelayResults> relay_streams(io::StreamConn& a, io::StreamConn& b, TrafficObserver* observer,
                                     io::Duration half_closed_idle) {
  return run_relay<RelayResults>(std::nullopt, &a, &b, observer, half_closed_idle);
}

io::Task<> relay_opened(io::Task<RelayEndsPtr> opening, io::Duration half_closed_idle) {
  return run_relay<void>(std::move(opening), nullptr, nullptr, nullptr, half_closed_idle);
}

}  // namespace vexa::relay

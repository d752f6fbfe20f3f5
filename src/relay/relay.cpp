#include "relay/relay.hpp"

#include <boost/asio/this_coro.hpp>
#include <array>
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
using base::ConstByteSpan;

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
  std::size_t n = buf.len();
  tally.read(n);
  // A large read from a busy source: what else it has at hand goes along
  // in the same write to a kernel socket. Each write wakes the reader on
  // the other end, which costs more than the bytes it carries.
  std::array<Buffer, kGatheredChunks - 1> more;
  std::size_t extra = 0;
  if (n >= kBusyRead && dst.kernel_stream() != nullptr) {
    while (extra < more.size()) {
      Buffer& next = more[extra];
      next = Buffer::with_size(kLayerChunkSize);
      if (!src.read_at_hand(next)) {
        next = Buffer();
        break;
      }
      tally.read(next.len());
      n += next.len();
      ++extra;
      if (next.len() < kBusyRead) break;
    }
  }
  Result<> w;
  if (extra == 0) {
    w = co_await dst.write_buffer(std::move(buf));
  } else {
    std::array<ConstByteSpan, kGatheredChunks> parts{std::as_const(buf).data()};
    for (std::size_t i = 0; i < extra; ++i) parts[i + 1] = std::as_const(more[i]).data();
    w = co_await io::write_all_gathered(dst, std::span(parts.data(), extra + 1));
  }
  if (!w) {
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

// What the two directions of a relay share for the half-close and its
// sweep, in the relay's state. Both run on the relay's executor, as does the sweep that watches the relay
// once it is half-closed; only `closed` is read from elsewhere.
struct RelayPair {
  explicit RelayPair(io::Duration idle) : half_closed_idle(idle) {}

  // Called by the direction that ended first, once it has passed its end on
  // as a half-close, with its own two connections.
  void linger(int open_side, io::StreamConn& a, io::StreamConn& b) {
    lingering = std::make_unique<Lingering>(*this, pulse[open_side], a, b);
    detail::HalfClosedSweep::of(ex, lingering->own_sweep).add(*lingering, half_closed_idle);
  }
  bool lingers() const { return lingering && lingering->listed(); }

  asio::any_io_executor ex;  // the relay's, once it has started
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

// The relay's second direction runs as a child task on the relay's
// executor while the first runs in the relay's own task: two directions for
// the price of one spawned task. A child that fails otherwise than by its
// result ends the relay, as an error of its direction would: closing both
// sides ends the other.
struct Relay;
struct CloseBothOnFailure {
  Relay& relay;
  void operator()() const;
};

// What one direction keeps between its waits, in the relay's state rather
// than its frame (see Relay).
struct Way {
  // Set once both sides are kernel sockets; the direction splices from then on.
  io::KernelStream* in = nullptr;
  io::KernelStream* out = nullptr;
  // Set once the source moves its bytes into the destination's kernel
  // socket itself (`out` set too).
  io::SpliceSource* from = nullptr;
  // Set once the destination takes bytes from the source's kernel socket
  // itself.
  io::SpliceSink* into = nullptr;
  io::KernelStream* kin = nullptr;
  // The source's frameless wait, when its kernel socket offers one (also
  // while the destination is none), or when the source offers one of its
  // own now (an HTTP/2 stream beneath layers that pass its wait on).
  io::ParkedReadable* parked = nullptr;
  // Copied between the two kernel sockets before the direction splices.
  std::size_t copied = 0;

  // Whether the direction's bytes pass by no buffer of the relay's.
  bool spliced() const { return in || from || into; }
};

// What the two directions of a relay share, from its start until both
// have ended: owned by the first direction, which ends last. Kept off the
// frames, so that the second direction's frame, made from the same body,
// carries no room for it, and an idle relay holds one frame per direction
// and nothing of the task that opened it.
struct Relay {
  Relay(std::optional<io::Task<RelayEndsPtr>> open, io::StreamConn* first, io::StreamConn* second,
        TrafficObserver* observed, io::Duration idle)
      : opening(std::move(open)), a(first), b(second), observer(observed), pair(idle) {}

  io::StreamConn& source(int side) const { return side == 0 ? *a : *b; }
  io::StreamConn& destination(int side) const { return side == 0 ? *b : *a; }
  detail::Tally tally(int side) const { return detail::Tally(observer, side == 0); }

  // Asked again at every chunk: a wrapper that first serves bytes of its
  // own (a replay of sniffed bytes) hands out its socket once they are gone.
  // A source socket waits without a frame whatever the destination is (an
  // idle direction towards an encrypted or framed outbound too).
  void find_kernel_streams(int side) {
    Way& w = way[side];
    if (w.spliced()) return;
    io::KernelStream* in = source(side).kernel_stream();
    io::KernelStream* out = destination(side).kernel_stream();
    w.parked = in ? in->parked_readable() : source(side).parked_readable();
    if (in && out) {
      w.in = in;
      w.out = out;
    } else if (!in && out) {
      if (io::SpliceSource* from = source(side).splice_source()) {
        w.from = from;
        w.out = out;
      }
    } else if (in && !out) {
      if (io::SpliceSink* into = destination(side).splice_sink()) {
        w.into = into;
        w.kin = in;
      }
    }
  }

  // After a wait that ended well: a spell between kernel sockets moves
  // bytes from its start, for as long as it lasts. False when the direction
  // can splice since, which the next round takes up.
  bool copies_now(int side) {
    if (way[side].spliced()) {
      pair.pulse[side].moves();
      return true;
    }
    return !source(side).kernel_stream() || !destination(side).kernel_stream();
  }
  // Once the direction's copying has ended: its result, and whether its end
  // goes on as a half-close.
  bool half_closes(int side) const { return half_close[side] && outcome[side].has_value(); }
  // Once its end has gone on: the sweep's part (see RelayPair).
  void ended(int side, bool half_closed) {
    pair.pulse[side].ended = true;
    if (pair.cut_off && !outcome[side].has_value()) outcome[side] = base::fail(base::BaseError::timeout());
    if (pair.lingers()) {
      pair.lingering.reset();
    } else if (half_closed && !pair.pulse[1 - side].ended) {
      pair.linger(1 - side, source(side), destination(side));
    }
  }

  std::optional<io::Task<RelayEndsPtr>> opening;  // given a task that opens the ends
  RelayEndsPtr ends;                              // the ends it gave
  io::StreamConn* a;
  io::StreamConn* b;
  TrafficObserver* observer;
  RelayPair pair;
  // Whether the destination of each direction gets its source's orderly
  // end as a half-close.
  bool half_close[2] = {false, false};
  Way way[2];
  // Each direction's result; the last wait's while it runs.
  Result<> outcome[2];
  std::optional<io::ChildTask<void, CloseBothOnFailure>> second;
};

void CloseBothOnFailure::operator()() const {
  relay.pair.closed.store(true, std::memory_order_relaxed);
  (void)relay.a->close();
  (void)relay.b->close();
}

// One round of moving bytes once the source is readable; true once the
// direction has ended, its result then in the relay. The round's state is
// in this frame, which goes when the direction waits again.
io::Task<bool> move_round(Relay& relay, int side) {
  Way& w = relay.way[side];
  if (w.into || w.from) {
    std::size_t moved = 0;
    Result<bool> ended = false;
    if (w.into) {
      ended = co_await w.into->move_from(*w.kin, moved);
    } else if (Result<std::size_t> n = co_await w.from->move_into(*w.out)) {
      moved = *n;
      ended = moved == 0;
    } else {
      ended = base::fail(std::move(n.error()));
    }
    relay.tally(side).read(moved);
    relay.tally(side).written(moved);
    if (!ended) {
      co_await io::throw_if_aborted();
      relay.outcome[side] = detail::eof_is_success(base::fail(std::move(ended.error())));
      co_return true;
    }
    if (*ended) relay.outcome[side] = Result<>{};
    co_return *ended;
  }
  std::optional<Result<>> end = co_await copy_round(relay.source(side), relay.destination(side), w.in, w.out, w.copied,
                                                    relay.pair.closed, relay.tally(side));
  if (!end) co_return false;
  relay.outcome[side] = std::move(*end);
  co_return true;
}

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

template <class R>
io::Task<R> run_direction(std::unique_ptr<Relay> owned, Relay* shared);

// The first direction's start: the ends, once opened, wake this task's loop
// before either direction waits on them, and the second direction is
// started as the child. False when there is nothing to relay.
io::Task<bool> start_relay(Relay& relay) {
  if (relay.opening) {
    relay.ends = co_await std::move(*relay.opening);
    relay.opening.reset();
    if (!relay.ends) co_return false;
    relay.a = &relay.ends->a();
    relay.b = &relay.ends->b();
    relay.observer = relay.ends->observer();
  }
  relay.pair.ex = co_await asio::this_coro::executor;
  if (relay.ends && hand_over_home(relay.ends, relay.pair.ex, relay.pair.half_closed_idle)) co_return false;
  for (io::StreamConn* end : {relay.a, relay.b})
    if (io::KernelStream* k = end->kernel_stream()) k->serve_from(relay.pair.ex);
  // Fixed once: a connection that offers a half-close at the start gets its
  // peer's orderly end as a half-close for the whole relay.
  relay.half_close[0] = relay.b->as_close_write() != nullptr;
  relay.half_close[1] = relay.a->as_close_write() != nullptr;
  relay.second.emplace(relay.pair.ex, run_direction<void>(nullptr, &relay), CloseBothOnFailure{relay});
  co_return true;
}

// The first direction's end: waits for the second and gives the relay's
// outcome, or the first direction's abort once the second has ended too.
// The relay, and the ends it owns, go with this frame. Awaited with
// throw_if_cancelled off (see run_direction), which it turns on again.
template <class R>
io::Task<R> end_relay(std::unique_ptr<Relay> relay, std::exception_ptr aborted) {
  if (aborted) relay->second->abort();
  co_await relay->second->join();
  co_await asio::this_coro::throw_if_cancelled(true);
  if (aborted) std::rethrow_exception(aborted);
  io::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  relay->second->take_result();
  if constexpr (!std::is_void_v<R>) co_return RelayResults{std::move(relay->outcome[0]), std::move(relay->outcome[1])};
}

// Copies one direction until the source ends or a read or write fails, then
// passes its end on to the destination: with splice(2) once both
// connections show a kernel socket, else in chunks whose buffer is taken
// only when the source is readable and goes back with each write. The
// first direction (`owned`, a to b) is the relay's own task: it starts the
// relay and ends it. The second (`shared`, b to a) runs as its child and
// leaves its result in the relay.
//
// An idle direction waits in this frame, with no frame of a copying mode or
// of the relay beneath or above it, and the frame is kept small: every
// connection holds two.
template <class R>
io::Task<R> run_direction(std::unique_ptr<Relay> owned, Relay* shared) {
  if (owned) {
    if (!co_await start_relay(*owned)) co_return R();
    shared = owned.get();
  }
  const int side = owned ? 0 : 1;
  std::exception_ptr aborted;
  try {
    bool ended = false;
    while (!ended) {
      shared->find_kernel_streams(side);
      // Idle: no pipe and no buffer until the source has something, and no
      // frame of the wait's own where the socket can wait without one.
      shared->pair.pulse[side].waits();
      if (io::ParkedReadable* parked = shared->way[side].parked) {
        shared->outcome[side] = co_await io::parked_readable(*parked);
      } else {
        shared->outcome[side] = co_await source_readable(shared->source(side), shared->way[side].in);
      }
      if (!shared->outcome[side]) {
        co_await io::throw_if_aborted();
        shared->outcome[side] = detail::eof_is_success(std::move(shared->outcome[side]));
        ended = true;
      } else if (shared->copies_now(side)) {
        ended = co_await move_round(*shared, side);
      }  // else spliceable since: taken up at the top
      shared->pair.pulse[side].moves();
    }
    const bool half_closed = shared->half_closes(side);
    co_await finish_direction(shared->destination(side), half_closed, shared->pair.closed);
    shared->ended(side, half_closed);
  } catch (...) {
    // The second direction's failure is its child task's, which the first
    // hears of.
    if (!owned) throw;
    aborted = std::current_exception();
  }
  // Neither the start of the end nor the wait for the child may throw on
  // our own abort: the child's frame refers to the relay.
  if (owned) co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<R>) {
    if (owned) co_await end_relay<R>(std::move(owned), std::move(aborted));
  } else {
    co_return co_await end_relay<R>(std::move(owned), std::move(aborted));
  }
}

}  // namespace

// Plain functions: a frame of their own would sit above the relay's for its
// whole life.
io::Task<RelayResults> relay_streams(io::StreamConn& a, io::StreamConn& b, TrafficObserver* observer,
                                     io::Duration half_closed_idle) {
  return run_direction<RelayResults>(std::make_unique<Relay>(std::nullopt, &a, &b, observer, half_closed_idle),
                                     nullptr);
}

io::Task<> relay_opened(io::Task<RelayEndsPtr> opening, io::Duration half_closed_idle) {
  return run_direction<void>(std::make_unique<Relay>(std::move(opening), nullptr, nullptr, nullptr, half_closed_idle),
                             nullptr);
}

}  // namespace vexa::relay

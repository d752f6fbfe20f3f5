#include "mux/smux/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "io/queue.hpp"
#include "io/slim_fifo.hpp"
#include "io/waker.hpp"
#include "io/kernel_read.hpp"
#include "io/kernel_write.hpp"
#include "io/syscall_step.hpp"
#include "io/with_timeout.hpp"
#include "mux/carrier_reader.hpp"
#include "mux/frame_writer.hpp"
#include "mux/lent_buffer.hpp"
#include "mux/singmux_stream.hpp"
#include "mux/stream_base.hpp"
#include "proto/singmux/codec.hpp"
#include "proto/smux/frame.hpp"
#include "relay/pipe_pool.hpp"

namespace vexa::mux::smux {

namespace asio = io::asio;
namespace frame = proto::smux;
using frame::Cmd;

namespace {

constexpr std::int32_t kBudget = 4 * 1024 * 1024;
constexpr std::size_t kAcceptBacklog = 1024;
constexpr std::size_t kFrameQueue = 64;
// An open that finds the counter here or above would wrap past 2^32 - 1.
constexpr std::uint32_t kIdLimit = 0xFFFFFFFEu;
// What a stream takes from a kernel socket that never runs dry before the
// relay's strand gets a turn.
constexpr std::size_t kMoveTurn = std::size_t{4} << 20;

using Frame = OutFrame;

std::array<std::uint8_t, frame::kHeaderLen> head_of(Cmd cmd, std::uint32_t id, std::size_t length) {
  std::array<std::uint8_t, frame::kHeaderLen> head{};
  frame::encode_header(head, {cmd, static_cast<std::uint16_t>(length), id});
  return head;
}

Frame make_frame(Cmd cmd, std::uint32_t id, base::ConstByteSpan payload = {}) {
  return Frame(head_of(cmd, id, payload.size()), payload);
}

struct StreamState : LendsToReader<StreamState> {
  std::mutex mutex;
  // Payloads queued whole (charged to the budget); each read advances the
  // front one.
  io::SlimFifo<base::Buffer> chunks;
  // A waiting reader's buffer: filled straight from the carrier's
  // read-ahead, but only while nothing is queued ahead of it.
  LentBuffer lent;
  // What an abandoned read had been handed, charged as queued bytes are and
  // read before them.
  base::Buffer kept;
  bool fin_received = false;
  bool closed = false;
  // Whether bytes were still on their way to the reader when the stream
  // was closed here.
  bool closed_undelivered = false;
  io::WakerPtr wakeup = io::make_waker();

  // While a relay waits in move_into for the stream's bytes, its kernel
  // socket: payloads are then spliced off the carrier into `pipe` and on
  // into it, passing through no buffer of ours. The session does not write
  // into it while the relay does (relay_writes), so that only one of the
  // two writes at a time.
  io::KernelStream* sink = nullptr;
  // Whether `sink` is set, for the session's reader to look at without the
  // lock: a stream with no socket lent costs its payloads no lock and no
  // frame of the splice road. A stale answer only sends a payload down the
  // other road, which either road's checks under the lock allow.
  std::atomic<bool> sink_lent{false};
  // Leased while it holds bytes, which are charged to the budget as queued
  // ones are and go out before them (a payload goes in only while nothing
  // is queued).
  std::optional<relay::PipeLease> pipe;
  // Bytes the session moved into the sink that move_into has not reported.
  std::size_t moved_by_session = 0;
  // While the relay writes a queued chunk into the sink itself: payloads
  // may still go into the pipe behind it once nothing else is queued, so a
  // relay that had to queue does not stay on the copying road, but the pipe
  // goes into the sink only after the chunk.
  bool relay_writes = false;
  // Set once the sink failed (its error number): the stream's bytes cannot
  // go on, and the relay hears of it from move_into, since the socket
  // reports a failure to the first step that meets it only.
  int sink_errno = 0;
  // The sink did not take all the pipe held when last offered it: it is
  // behind, and the relay waits for room and empties the pipe. Otherwise
  // bytes in the pipe are payloads the session gathers for one splice into
  // the sink.
  bool sink_behind = false;
  // The session reader's own: how many data frames of this stream came in
  // a row last (NextFrameGuess).
  std::uint8_t frames_in_run = 0;
  // The session reader's own too: bytes were handed to a buffer with room
  // left, and its reader is not woken yet (hand).
  bool owes_wake = false;
  // How many of the queued chunks go out before the pipe's bytes: those
  // queued before its first payload went in. The chunks behind them were
  // queued while the pipe had no room, and go after it. A relay that had
  // to queue thus goes back to splicing as soon as the chunks ahead are
  // out, instead of copying for as long as anything is queued.
  std::size_t pipe_after = 0;

  void lend(io::KernelStream* to) {
    sink = to;
    sink_lent.store(to != nullptr, std::memory_order_relaxed);
  }
  std::size_t piped() const { return pipe ? pipe->held : 0; }
  // Whether a payload may go into the pipe: a sink is lent and nothing
  // queued is behind the pipe's bytes (an empty pipe takes its payloads
  // behind every queued chunk).
  bool sink_open() const {
    return sink != nullptr && sink_errno == 0 && kept.empty() && !closed && (piped() == 0 || chunks.size() == pipe_after);
  }
  // Under the lock, before a payload goes into the pipe: an empty one
  // starts behind what is queued.
  void pipe_behind_queue() {
    if (piped() == 0) pipe_after = chunks.size();
  }
  // A chunk taken off the front of the queue.
  void chunk_taken() {
    chunks.pop_front();
    if (pipe_after > 0) --pipe_after;
  }
  // Under the lock: the pipe into the sink without waiting, once no queued
  // chunk is ahead of it; the count. `full` when the sink would block. An
  // emptied pipe goes back.
  std::size_t drain_pipe(bool& full) {
    if (piped() == 0 || pipe_after > 0 || sink == nullptr || relay_writes || sink_errno != 0 || sink->closed())
      return 0;
    const int from = pipe->read_fd();
    const int to = sink->native_handle();
    const std::size_t len = pipe->held;
    int error_number = 0;
    auto put = io::write_step(*sink, io::keeping_errno(error_number, [&] {
                                return relay::splice_nonblocking(from, to, len);
                              }));
    if (!put) {
      full = sink_behind = true;
      return 0;
    }
    if (!*put || **put == 0) {
      sink_errno = error_number != 0 ? error_number : EPIPE;
      return 0;
    }
    pipe->held -= **put;
    sink_behind = pipe->held > 0;
    if (pipe->held == 0) pipe.reset();
    return **put;
  }
  // drain_pipe on the session's side: what it moves is counted for
  // move_into to report.
  std::size_t drain_pipe_by_session(bool& full) {
    const std::size_t k = drain_pipe(full);
    moved_by_session += k;
    return k;
  }
  // What the pipe is given at most: it fills by its slots too (one per
  // piece of a segment), and a splice that finds it full cannot be told
  // from one that finds the carrier empty.
  static constexpr std::size_t kPipeFill = 128 * 1024;
  // A sink that falls behind with the pipe full has it grown, once, so that
  // the payloads of a short stall wait there rather than being copied into
  // the queue; it keeps the same margin for its slots. The budget bounds
  // them as it bounds queued ones.
  static constexpr std::size_t kLaggingPipe = 1024 * 1024;
  static constexpr std::size_t kLaggingFill = kLaggingPipe / 2;
  std::size_t pipe_fill() const { return pipe && pipe->capacity() >= kLaggingPipe ? kLaggingFill : kPipeFill; }
  // Whether the pipe is to be offered to the sink before `d` more bytes of
  // payload go in: it is gathering and they would not fit.
  bool pipe_full_for(std::size_t d) const {
    return piped() > 0 && piped() + std::min(d, kPipeFill) > pipe_fill();
  }

  void wake_reader() { wakeup->wake(); }

  // In place of the shared hand, which wakes the reader after every hand:
  // lets `copy` fill the lent buffer's room (under the lock; it returns
  // how much it wrote): the count. A buffer filled to the brim wakes its
  // reader at once; with `here` (a stream that takes turns with others on
  // the carrier), one on the session reader's thread runs there, up to its
  // next read: it lends its buffer again before the session reader meets
  // the stream's next frame, instead of after a trip through the scheduler
  // behind every other stream's. (A stream busy alone gains nothing by it:
  // its reader is posted, as the session reader goes on to wait for the
  // carrier.) The session reader calls this between frames' bytes, holding
  // no lock and nothing half-done. A buffer with room left is owed its
  // wake-up (wake_owed) once the payload has been handed, so that its
  // reader does not come back for a sliver.
  template <class Copy>
  std::size_t hand(Copy&& copy, bool here) {
    bool full = false;
    const std::size_t k = hand_into(
        mutex, lent, [this] { return open_lent(); },
        [&](base::ByteSpan room, std::size_t held) {
          const std::size_t n = copy(room, held);
          // What copy placed behind its own count is filled already.
          full = n == lent.room().size();
          return n;
        },
        [] {});
    if (k == 0) return 0;
    owes_wake = !full;
    if (!full) return k;
    if (here) {
      wakeup->wake_here();
    } else {
      wakeup->wake();
    }
    return k;
  }
  // The session reader's: the wake-up a hand left owed, posted.
  void wake_owed() {
    if (std::exchange(owes_wake, false)) wakeup->wake();
  }

  // Moves kept and queued bytes into `out`, across payloads, under the
  // lock: the count, which the caller gives back to the budget.
  std::size_t take(base::ByteSpan out) {
    std::size_t n = copy_out(kept, out);
    while (n < out.size() && !chunks.empty()) {
      n += copy_out(chunks.front(), out.subspan(n));
      if (chunks.front().empty()) chunk_taken();
    }
    return n;
  }

  // The front queued payload itself, for a caller's fresh buffer (no bytes,
  // no headroom) at least its size, when nothing is kept: the storage is
  // swapped rather than the bytes copied, and the caller's goes back to the
  // pool. The count, which the caller gives back to the budget.
  std::size_t take_whole(base::Buffer& buf) {
    if (!kept.empty() || chunks.empty() || buf.end() != 0 || chunks.front().len() > buf.capacity()) return 0;
    std::swap(buf, chunks.front());
    chunk_taken();
    return buf.len();
  }

  // Unread bytes, dropped: the caller gives them back to the budget. Bytes
  // in the pipe have left the queue for the relay's socket, as a chunk the
  // relay holds would have: they stay for move_into, whose splice of them
  // is what learns that the socket was reset (a read of it meets the peer's
  // end first and says nothing), until it leaves or the stream goes.
  std::size_t drop_chunks() {
    std::size_t n = std::exchange(kept, base::Buffer()).len();
    for (; !chunks.empty(); chunks.pop_front()) n += chunks.front().len();
    pipe_after = 0;
    return n;
  }
  // Bytes in the pipe, dropped (the lease closes it): the count.
  std::size_t drop_pipe() {
    const std::size_t n = piped();
    pipe.reset();
    sink_behind = false;
    return n;
  }

};

// How the session reader's data frames have followed each other. While
// one stream's frames come one behind the other, a hand of its payload
// guesses that the next frame is that stream's too, and reads its payload
// into the reader's buffer behind this one in the same system call
// (GuessingHand): from the third frame in a row on, as a busy stream alone
// sends them, and within a run shorter than that stream's last one, as
// streams sharing the carrier send theirs (a 64 KiB write is a run of two
// frames, and the next write of that stream most likely one more).
struct NextFrameGuess {
  // A run this long is taken for one that goes on.
  static constexpr std::uint8_t kLongRun = 3;

  // The stream of the last data frame; 0 after any other frame.
  std::uint32_t last_psh = 0;
  // Its data frames in a row so far, counted up to kLongRun, and how long
  // its run before this one was.
  std::uint8_t run = 0;
  std::uint8_t run_before = 0;
  // Set once a hand took the next frame's head: what is left of that
  // frame's payload, and its stream.
  std::optional<std::size_t> carried;
  std::shared_ptr<StreamState> state;

  // A data frame of stream `id`, whose runs `s` keeps.
  void follows(std::uint32_t id, StreamState& s) {
    if (id == last_psh) {
      run = std::min<std::uint8_t>(run + 1, kLongRun);
    } else {
      run = 1;
      run_before = s.frames_in_run;
    }
    last_psh = id;
    s.frames_in_run = run;
  }
  // Streams that take turns frame by frame never guess, nor does the last
  // frame of a run as long as the one before.
  bool advised() const { return !carried && (run >= kLongRun || run < run_before); }
  // Whether the stream's frames are in a run short enough for streams
  // that share the carrier, rather than those of a stream busy alone.
  bool taking_turns() const { return run < kLongRun; }
};

// The hand of a stream's payload (see hand_payload) whose direct read, when
// the guess is advised and the reader's room reaches past this payload,
// also takes the next frame's head into the read-ahead and its payload
// into the room behind this one: a frame of that stream is handed as read,
// its rest left to the session reader (NextFrameGuess::carried); any other
// frame finds its bytes back in the read-ahead, as a plain read would have
// left them.
struct GuessingHand {
  // Less room behind the payload than the read-ahead's little one is not
  // worth a guess; more than the read-ahead could take back cannot be
  // guessed into.
  static constexpr std::size_t kMinRoom = CarrierReader::kDirectTail;
  static constexpr std::size_t kMaxRoom = CarrierReader::kBufferSize - frame::kHeaderLen - CarrierReader::kDirectTail;

  StreamState& state;
  std::uint32_t id;
  NextFrameGuess& guess;

  bool wants_bytes() { return state.wants_bytes(); }
  template <class Copy>
  std::size_t hand(Copy&& copy) {
    return state.hand(copy, guess.taking_turns());
  }
  // Under the stream's lock, from hand's copy.
  std::size_t read_direct(CarrierReader& in, base::ByteSpan room, std::size_t d) {
    if (!guess.advised() || room.size() < d + kMinRoom) return in.read_direct(room.first(std::min(room.size(), d)));
    const std::size_t k =
        in.read_direct_guessing(room.first(d), frame::kHeaderLen, room.subspan(d, std::min(room.size() - d, kMaxRoom)));
    if (!in.guess_pending()) return k;
    std::array<std::uint8_t, frame::kHeaderLen> head{};
    (void)in.peek(head);
    const auto h = frame::decode_header(head);
    if (!h || h->cmd != Cmd::Psh || h->stream_id != id || h->length == 0) {
      in.settle_guess(0);
      return k;
    }
    (void)in.take_now(head);
    const std::size_t claimed = std::min<std::size_t>(h->length, in.guessed());
    in.settle_guess(claimed);
    // Behind the k bytes hand_into counts in.
    state.lent.filled(claimed);
    guess.carried = h->length - claimed;
    return k;
  }
};

// The error the kernel holds for `socket` (taken, as any call that meets
// it would), or 0.
int pending_error(io::KernelStream& socket) {
  int error_number = 0;
  socklen_t len = sizeof error_number;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error_number, &len) != 0) return errno;
  return error_number;
}

// All of `bytes` into `out`, waiting while it is full.
io::Task<base::Result<>> send_all(io::KernelStream& out, base::ConstByteSpan bytes) {
  while (!bytes.empty()) {
    const std::array<base::ConstByteSpan, 1> parts{bytes};
    auto put = io::write_now_gathered(out, parts);
    if (!put) {
      if (auto w = co_await out.wait_writable(); !w) co_return base::fail(std::move(w.error()));
      continue;
    }
    if (!*put) co_return base::fail(std::move(put->error()));
    if (**put == 0) co_return base::fail(base::BaseError::closed());
    bytes = bytes.subspan(**put);
  }
  co_return base::Result<>{};
}

}  // namespace

struct SmuxSession::Shared : std::enable_shared_from_this<Shared> {
  Shared(io::StreamConnPtr c, const asio::any_io_executor& executor, io::RuntimePtr rt, SmuxConfig cfg, bool is_client)
      : carrier(std::move(c)),
        addrs(CarrierAddrs::of(*carrier)),
        ex(executor),
        runtime(std::move(rt)),
        config(cfg),
        client(is_client),
        frames(executor, kFrameQueue),
        incoming(executor, kAcceptBacklog),
        next_id(cfg.id_counter.value_or(is_client ? 1 : 0)) {
    frames.write_direct_to(carrier->kernel_stream());
  }

  io::StreamConnPtr carrier;
  CarrierAddrs addrs;
  asio::any_io_executor ex;
  io::RuntimePtr runtime;
  SmuxConfig config;
  bool client;

  std::mutex table_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::atomic<std::int32_t> budget{kBudget};
  io::WakerPtr budget_wakeup = io::make_waker();
  io::WakerPtr stop = io::make_waker();
  std::atomic<bool> closed{false};
  FrameQueue frames;
  io::Queue<io::StreamConnPtr> incoming;

  std::mutex ids_mutex;
  std::uint32_t next_id;
  bool go_away = false;

  io::TaskHandle reader, writer, keepalive;

  bool own_id(std::uint32_t id) const { return (id % 2 == 1) == client; }

  void give_back(std::size_t n) {
    if (n == 0) return;
    const auto now = budget.fetch_add(static_cast<std::int32_t>(n)) + static_cast<std::int32_t>(n);
    if (now > 0) budget_wakeup->wake();
  }

  std::shared_ptr<StreamState> find_stream(std::uint32_t id) {
    std::lock_guard lock(table_mutex);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void remove_stream(std::uint32_t id) {
    std::shared_ptr<StreamState> state;
    {
      std::lock_guard lock(table_mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      state = std::move(it->second);
      streams.erase(it);
    }
    std::size_t unread = 0;
    {
      std::lock_guard lock(state->mutex);
      unread = state->drop_chunks();
    }
    give_back(unread);
  }

  // A stream's data, written into the carrier by the caller when nothing
  // is ahead of it, else queued for the writer.
  io::Task<bool> send_data(Frame f) {
    switch (frames.write_now(f)) {
      case FrameQueue::Direct::kWritten:
        co_return true;
      case FrameQueue::Direct::kFailed:
        shutdown();
        co_return false;
      case FrameQueue::Direct::kQueue:
        break;
    }
    co_return co_await frames.send_data(std::move(f));
  }

  void queue_control(Frame f) {
    if (!closed.load()) queue_soon(frames, std::move(f), ex, shared_from_this());
  }

  void shutdown() {
    if (closed.exchange(true)) return;
    budget_wakeup->wake();
    stop->wake();
    {
      std::lock_guard lock(table_mutex);
      for (auto& [id, s] : streams) s->wakeup->wake();
    }
    // The writer sends what is queued, then shuts the carrier's write side.
    frames.close();
  }

  // Offers the sink what the stream's pipe holds, without waiting: the
  // count it took. A sink that does not take it all is left to the relay.
  std::size_t offer_pipe(StreamState& s);
  // Moves what it can of a payload of `d` bytes into the stream's pipe,
  // where payloads gather until offer_pipe (or until the next would not
  // fit): the count still to go, nullopt once the carrier has ended.
  io::Task<std::optional<std::size_t>> splice_payload(CarrierReader& in, StreamState& s, std::size_t d);
  io::Task<> read_loop();
  io::Task<> write_loop();
  io::Task<> keepalive_loop();
};

namespace {

class SmuxStream final : public MuxStream, public io::SpliceSource, public io::SpliceSink {
 public:
  SmuxStream(std::shared_ptr<SmuxSession::Shared> shared, std::shared_ptr<StreamState> state, std::uint32_t id)
      : MuxStream(shared->addrs), shared_(std::move(shared)), state_(std::move(state)), id_(id) {}
  ~SmuxStream() override {
    (void)close();
    std::size_t piped = 0;
    {
      std::lock_guard lock(state_->mutex);
      piped = state_->drop_pipe();
    }
    shared_->give_back(piped);
  }

  io::SpliceSink* splice_sink() override { return shared_->frames.writes_direct() ? this : nullptr; }

  // Bytes of `in` spliced into a pipe, two frames' worth at a time, then
  // each frame's head sent and its payload spliced on into the carrier
  // behind it (FrameQueue::splice_now); a frame the carrier cannot take
  // now is read out of the pipe and queued as write() would.
  io::Task<base::Result<bool>> move_from(io::KernelStream& in, std::size_t& moved) override {
    relay::ignore_sigpipe_once();
    std::optional<relay::PipeLease> pipe = relay::PipeLease::take();
    if (!pipe) co_return base::fail(base::BaseError::closed());
    // A source that never runs dry gives the strand's other work a turn.
    for (std::size_t round = 0; round < kMoveTurn;) {
      const int from = in.native_handle();
      const int to = pipe->write_fd();
      // The pipe is empty here, so a splice that would block found the
      // source empty.
      auto got = io::read_step(in, [&] {
        return relay::splice_nonblocking(from, to, 2 * frame::kMaxSendPayload);
      });
      if (!got) co_return false;
      if (!*got) co_return base::fail(std::move(got->error()));
      if (**got == 0) co_return true;
      pipe->held = **got;
      // As write() would fail with the bytes in hand.
      if (!writable()) co_return base::fail(base::BaseError::closed());
      while (pipe->held > 0) {
        const std::size_t piece = std::min(pipe->held, frame::kMaxSendPayload);
        const auto head = head_of(Cmd::Psh, id_, piece);
        const FrameQueue::Direct sent = shared_->frames.splice_now(head, pipe->read_fd(), piece);
        if (sent == FrameQueue::Direct::kFailed) {
          shared_->shutdown();
          co_return base::fail(base::BaseError::closed());
        }
        if (sent == FrameQueue::Direct::kQueue) {
          base::Buffer body = base::Buffer::with_size(piece);
          if (!take_from_pipe(pipe->read_fd(), body.free_bytes().first(piece)))
            co_return base::fail(base::BaseError::closed());
          body.extend(piece);
          pipe->held -= piece;
          if (!co_await shared_->frames.send_data(Frame(head, std::move(body))))
            co_return base::fail(base::BaseError::closed());
        } else {
          pipe->held -= piece;
        }
        moved += piece;
        round += piece;
      }
    }
    co_return false;
  }

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    // However this read leaves (an abort unwinds it), the lent buffer goes
    // back first; bytes it was handed stay for the next read.
    struct Withdraw {
      SmuxStream& self;
      base::ByteSpan out;
      ~Withdraw() { self.keep_withdrawn(out); }
    } on_leave{*this, out};
    for (;;) {
      {
        std::unique_lock lock(state_->mutex);
        if (const std::size_t handed = state_->lent.withdraw()) co_return handed;
        if (const std::size_t k = state_->take(out)) {
          lock.unlock();
          shared_->give_back(k);
          co_return k;
        }
        if (state_->fin_received || state_->closed) co_return std::size_t{0};
        state_->lent.lend(out);
      }
      if (shared_->closed.load()) co_return std::size_t{0};
      co_await state_->wakeup->wait();
    }
  }

  // A fresh buffer may come back as a queued payload's own storage (see
  // StreamState::take_whole): a payload the reader was not waiting for is
  // then not copied again on its way out. Else as read.
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    if (take_whole(buf)) co_return base::Result<>{};
    co_return co_await read_buffer_via_read(*this, buf);
  }

  // What is queued, without waiting: the carrier is left to the session.
  bool read_at_hand(base::Buffer& buf) override {
    if (take_whole(buf)) return true;
    std::size_t k = 0;
    {
      std::lock_guard lock(state_->mutex);
      k = state_->take(buf.free_bytes());
    }
    if (k == 0) return false;
    buf.extend(k);
    shared_->give_back(k);
    return true;
  }

  // Over a kernel carrier: the session splices payloads into the relay's
  // socket while the relay waits in move_into.
  io::SpliceSource* splice_source() override { return shared_->carrier->kernel_stream() ? this : nullptr; }

  // The stream's bytes into `out`: what is in the pipe first, then what is
  // queued; while it waits, `out` is lent to the session, which splices the
  // payloads that come meanwhile straight into it.
  io::Task<base::Result<std::size_t>> move_into(io::KernelStream& out) override {
    relay::ignore_sigpipe_once();
    // However this call leaves, the socket is the relay's again, and bytes
    // a closed stream kept in the pipe for it are nobody's.
    struct Unlend {
      SmuxSession::Shared& shared;
      StreamState& state;
      ~Unlend() {
        std::size_t dropped = 0;
        {
          std::lock_guard lock(state.mutex);
          state.lend(nullptr);
          state.relay_writes = false;
          if (state.closed) dropped = state.drop_pipe();
        }
        shared.give_back(dropped);
      }
    } unlend{*shared_, *state_};
    for (;;) {
      std::size_t n = 0;
      std::size_t drained = 0;
      bool full = false;
      bool end = false;
      bool stuck = false;
      base::Buffer chunk;
      {
        std::lock_guard lock(state_->mutex);
        // A sink the session found failed fails the relay's direction, as
        // its own write would have. Else, as read(): a stream closed here
        // has ended, once the pipe it kept has gone out.
        if (state_->sink_errno != 0) co_return base::fail(base::BaseError::from_errno(state_->sink_errno));
        if (state_->closed && state_->piped() == 0) {
          // Its end drops what was still on its way: if the socket was reset
          // meanwhile (its peer's end came first, and only that was read),
          // no later call of the relay's would meet the error.
          if (state_->closed_undelivered)
            if (const int e = pending_error(out)) co_return base::fail(base::BaseError::from_errno(e));
          co_return std::size_t{0};
        }
        state_->lend(&out);
        n = std::exchange(state_->moved_by_session, 0);
        drained = state_->drain_pipe(full);
        if (state_->sink_errno != 0) co_return base::fail(base::BaseError::from_errno(state_->sink_errno));
        // The socket closed under a pipe no one else will empty.
        stuck = state_->closed && state_->piped() > 0 && drained == 0 && !full;
        if (state_->piped() == 0 || state_->pipe_after > 0) {
          if (!state_->kept.empty()) {
            chunk = std::exchange(state_->kept, base::Buffer());
          } else if (!state_->chunks.empty()) {
            chunk = std::move(state_->chunks.front());
            state_->chunk_taken();
          } else if (state_->fin_received) {
            end = true;
          }
        }
        // While the chunk goes out here, a payload spliced on by the
        // session would pass its rest: the pipe waits behind it.
        if (!chunk.empty()) state_->relay_writes = true;
      }
      shared_->give_back(drained + chunk.len());
      n += drained;
      if (!chunk.empty()) {
        auto wrote = co_await send_all(out, std::as_const(chunk).data());
        {
          std::lock_guard lock(state_->mutex);
          state_->relay_writes = false;
        }
        if (!wrote) co_return base::fail(std::move(wrote.error()));
        n += chunk.len();
      }
      if (n > 0) co_return n;
      // Bytes still in the pipe go out before any end, the session's too.
      if (full) {
        if (auto w = co_await out.wait_writable(); !w) co_return base::fail(std::move(w.error()));
        continue;
      }
      if (stuck) co_return base::fail(base::BaseError::closed());
      if (end || shared_->closed.load()) co_return std::size_t{0};
      co_await state_->wakeup->wait();
    }
  }

  // The session's strand, where the carrier is read: a reader there is
  // handed its bytes without a hop between threads.
  const io::asio::any_io_executor* home_executor() const override { return &shared_->ex; }

  // Two frames at a time (send_data_frames).
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (in.empty()) co_return std::size_t{0};
    if (!writable()) co_return base::fail(base::BaseError::closed());
    for (std::size_t at = 0; at < in.size();) {
      const auto piece = in.subspan(at, std::min(2 * frame::kMaxSendPayload, in.size() - at));
      at += piece.size();
      const auto first = piece.first(std::min(frame::kMaxSendPayload, piece.size()));
      const auto second = piece.subspan(first.size());
      const auto sent = co_await send_data_frames(shared_->frames, head_of(Cmd::Psh, id_, first.size()), first,
                                                  head_of(Cmd::Psh, id_, second.size()), second);
      if (sent == DataSent::kFailed) shared_->shutdown();
      if (sent != DataSent::kSent) co_return base::fail(base::BaseError::closed());
    }
    co_await turn_after_write(shared_->frames);
    co_return in.size();
  }

  // A buffer of up to two frames goes out as it is, cut where the second
  // frame starts: a relay's chunk is not copied again on its way.
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override {
    const std::size_t n = buf.len();
    if (n == 0) co_return base::Result<>{};
    if (n > 2 * frame::kMaxSendPayload) co_return co_await MuxStream::write_buffer(std::move(buf));
    if (!writable()) co_return base::fail(base::BaseError::closed());
    const std::size_t first = std::min(n, frame::kMaxSendPayload);
    Frame f(head_of(Cmd::Psh, id_, first), std::move(buf));
    if (first < n) f.split(head_of(Cmd::Psh, id_, n - first), first);
    if (!co_await shared_->send_data(std::move(f))) co_return base::fail(base::BaseError::closed());
    co_return base::Result<>{};
  }

  base::Result<> close() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return {};
      state_->closed = true;
      state_->closed_undelivered = !state_->chunks.empty() || !state_->kept.empty() || state_->piped() > 0;
    }
    state_->wakeup->wake();
    shared_->remove_stream(id_);
    shared_->queue_control(make_frame(Cmd::Fin, id_));
    return {};
  }

 private:
  bool writable() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fin_received || state_->closed) return false;
    }
    return !shared_->closed.load();
  }

  bool take_whole(base::Buffer& buf) {
    std::size_t k = 0;
    {
      std::lock_guard lock(state_->mutex);
      k = state_->take_whole(buf);
    }
    shared_->give_back(k);
    return k > 0;
  }

  void keep_withdrawn(base::ConstByteSpan out) {
    std::size_t n = 0;
    {
      std::lock_guard lock(state_->mutex);
      base::Buffer handed = state_->lent.withdraw_copy(out);
      n = handed.len();
      if (n == 0 || state_->closed) return;
      // Only a read with nothing kept and nothing queued lends its buffer.
      state_->kept = std::move(handed);
    }
    shared_->budget.fetch_sub(static_cast<std::int32_t>(n));
  }

  std::shared_ptr<SmuxSession::Shared> shared_;
  std::shared_ptr<StreamState> state_;
  std::uint32_t id_;
};

}  // namespace

std::size_t SmuxSession::Shared::offer_pipe(StreamState& s) {
  std::size_t out_of_pipe = 0;
  bool behind = false;
  {
    std::lock_guard lock(s.mutex);
    // A sink already behind is the relay's to wait for.
    if (!s.sink_behind) {
      bool full = false;
      out_of_pipe = s.drain_pipe_by_session(full);
    }
    behind = s.sink_behind;
  }
  give_back(out_of_pipe);
  // The relay waits for room in its socket and empties the pipe itself.
  if (behind) s.wakeup->wake();
  return out_of_pipe;
}

io::Task<std::optional<std::size_t>> SmuxSession::Shared::splice_payload(CarrierReader& in, StreamState& s,
                                                                       std::size_t d) {
  bool spliced = false;
  while (d > 0) {
    std::size_t in_pipe = 0;
    std::size_t out_of_pipe = 0;
    bool blocked = false;  // the pipe cannot take more now: the rest is queued
    bool behind = false;   // the sink has just fallen behind
    {
      std::lock_guard lock(s.mutex);
      if (!s.sink_open()) break;
      bool full = false;
      // The payloads gathered so far go on first when this one would not
      // fit beside them, or when read-ahead bytes are to be written in. A
      // sink that is behind is the relay's to wait for: the pipe keeps
      // taking payloads meanwhile, as the pipe of a plain relay does.
      const auto needs_room = [&] { return s.pipe_full_for(d) || (s.piped() > 0 && in.buffered() > 0); };
      if (needs_room() && !s.sink_behind) {
        out_of_pipe = s.drain_pipe_by_session(full);
        behind = s.sink_behind;
      }
      if (s.sink_behind && needs_room() && s.pipe_fill() < StreamState::kLaggingFill)
        (void)s.pipe->grow(StreamState::kLaggingPipe);
      // A sink that has not made room in the pipe is behind: the rest of
      // the payload is queued, and the relay empties the pipe first.
      if (s.sink_errno != 0 || needs_room()) {
        blocked = true;
      } else {
        if (!s.pipe) {
          std::optional<relay::PipeLease> lease = relay::PipeLease::take();
          if (!lease) break;
          s.pipe.emplace(std::move(*lease));
        }
        s.pipe_behind_queue();
        const int to = s.pipe->write_fd();
        if (in.buffered() > 0) {
          // Bytes already read ahead (the head's neighbours) go in by a copy.
          std::array<std::uint8_t, CarrierReader::kDirectTail> ahead;
          const std::size_t k = in.take_buffered(base::ByteSpan(ahead).first(std::min(d, ahead.size())));
          const auto put = io::syscall_step([&] { return ::write(to, ahead.data(), k); });
          if (!put || !*put || **put != k) {
            // An empty pipe takes it all: otherwise the stream has lost
            // bytes and fails; the rest of the payload is nobody's.
            s.sink_errno = EIO;
            d -= k;
          } else {
            in_pipe = k;
          }
        } else {
          in_pipe = in.splice_into(to, std::min(d, s.pipe_fill() - s.piped()));
        }
        s.pipe->held += in_pipe;
        if (s.sink_errno != 0) blocked = true;
      }
    }
    if (in_pipe > 0) {
      budget.fetch_sub(static_cast<std::int32_t>(in_pipe));
      d -= in_pipe;
      spliced = true;
    }
    give_back(out_of_pipe);
    if (blocked || behind) {
      // The relay waits for its socket and empties the pipe itself.
      s.wakeup->wake();
    }
    // The rest of the payload is queued.
    if (blocked) break;
    if (in.ended()) co_return std::nullopt;
    // Nothing came: what the pipe gathered goes on before any wait (a pipe
    // full by its slots empties so). A pipe that still has no room, with
    // bytes waiting for it, leaves them to be queued.
    if (in_pipe == 0 && out_of_pipe == 0 && offer_pipe(s) == 0) {
      if (in.ahead() > 0) {
        s.wakeup->wake();
        break;
      }
      co_await in.wait_input();
    }
  }
  if (spliced) in.next_refill_at_most(frame::kHeaderLen);
  co_return d;
}

io::Task<> SmuxSession::Shared::read_loop() {
  CarrierReader in(*carrier);
  std::array<std::uint8_t, frame::kHeaderLen> head{};
  NextFrameGuess guess;
  // The stream whose pipe gathers payloads for its sink, and its id: they
  // are offered it before the reader waits, and before any other frame.
  std::shared_ptr<StreamState> gathering;
  std::uint32_t gathering_id = 0;
  const auto offer_gathered = [&] {
    if (gathering) (void)offer_pipe(*std::exchange(gathering, nullptr));
  };
  for (;;) {
    if (closed.load()) break;
    if (budget.load() <= 0) {
      offer_gathered();
      co_await budget_wakeup->wait();
      continue;
    }
    std::shared_ptr<StreamState> state;
    std::uint32_t id = 0;
    std::size_t d = 0;
    if (guess.carried) {
      // A frame whose head the last hand took, with part of its payload.
      // That hand found nothing gathering (see below), so nothing is to be
      // offered before its rest.
      d = *std::exchange(guess.carried, std::nullopt);
      state = std::move(guess.state);
      id = guess.last_psh;
      guess.follows(id, *state);
      if (d == 0) continue;
    } else {
      // A head that came with the bytes before it is taken without a
      // suspension.
      if (!in.take_now(head)) {
        offer_gathered();
        if (!co_await in.read_exact(head)) break;
      }
      auto h = frame::decode_header(head);
      if (!h) break;
      if (gathering && (h->cmd != Cmd::Psh || h->stream_id != gathering_id)) offer_gathered();
      if (h->cmd != Cmd::Psh || h->length == 0) {
        guess.last_psh = 0;
        if (h->cmd == Cmd::Syn) {
          if (own_id(h->stream_id)) continue;
          if (client) {
            queue_control(make_frame(Cmd::Fin, h->stream_id));
            continue;
          }
          auto opened = std::make_shared<StreamState>();
          {
            std::lock_guard lock(table_mutex);
            if (!streams.try_emplace(h->stream_id, opened).second) continue;
          }
          io::StreamConnPtr stream = std::make_unique<SmuxStream>(shared_from_this(), opened, h->stream_id);
          const bool queued = co_await incoming.send(std::move(stream));
          if (!queued) break;
        } else if (h->cmd == Cmd::Fin) {
          if (std::shared_ptr<StreamState> ended = find_stream(h->stream_id)) {
            {
              std::lock_guard lock(ended->mutex);
              ended->fin_received = true;
            }
            ended->wakeup->wake();
          }
        }
        continue;
      }
      id = h->stream_id;
      d = h->length;
      state = find_stream(id);
      if (!state) {
        guess.last_psh = 0;
        offer_gathered();
        if (!co_await in.skip(d)) break;
        continue;
      }
      guess.follows(id, *state);
    }
    if (state->sink_lent.load(std::memory_order_relaxed) && in.reads_direct()) {
      const auto rest = co_await splice_payload(in, *state, d);
      if (!rest) break;
      d = *rest;
      if (d == 0) {
        gathering = std::move(state);
        gathering_id = id;
        continue;
      }
    }
    // What is left of this payload does not join the pipe, and its hand
    // may wait on the carrier, or read the next frame's payload with it
    // (a guess): what the pipe gathered goes on first.
    offer_gathered();
    GuessingHand hand{*state, id, guess};
    const auto wake_owed = [&state] { state->wake_owed(); };
    auto left = co_await hand_payload(in, hand, d, wake_owed);
    state->wake_owed();
    if (!left) break;
    // A reader whose buffer this filled comes back for more once it has
    // run: one yield to it, so that the payload goes straight from a
    // kernel carrier into its next buffer instead of being queued and
    // copied again. (Over any other carrier the payload is copied from the
    // read-ahead either way.)
    if (*left > 0 && in.reads_direct() && state->reader_filled()) {
      co_await asio::post(ex, asio::use_awaitable);
      left = co_await hand_payload(in, hand, *left, wake_owed);
      state->wake_owed();
      if (!left) break;
    }
    if (guess.carried) guess.state = state;
    if (*left == 0) continue;
    base::Buffer payload = base::Buffer::with_size(*left);
    if (!co_await in.read_payload(payload.free_bytes())) break;
    payload.extend(*left);
    {
      std::lock_guard lock(state->mutex);
      // Closed meanwhile: its bytes are nobody's.
      if (state->closed) continue;
      state->chunks.push_back(std::move(payload));
    }
    state->wakeup->wake();
    budget.fetch_sub(static_cast<std::int32_t>(*left));
  }
  offer_gathered();
  shutdown();
  incoming.close();
}

io::Task<> SmuxSession::Shared::write_loop() {
  const bool drained = co_await write_frames(frames, *carrier);
  if (!drained) shutdown();
}

io::Task<> SmuxSession::Shared::keepalive_loop() {
  for (;;) {
    const bool stopped = co_await io::with_timeout(stop->wait(), config.keepalive, *runtime);
    if (stopped || closed.load()) break;
    (void)frames.try_send(make_frame(Cmd::Nop, 0));
  }
}

SmuxSession::SmuxSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SmuxSession::~SmuxSession() {
  close();
  // Streams nobody will accept hold the session's state: they go now.
  while (shared_->incoming.try_recv()) {
  }
}

std::shared_ptr<SmuxSession> SmuxSession::start(io::StreamConnPtr carrier, const asio::any_io_executor& ex,
                                                io::RuntimePtr runtime, SmuxConfig config, bool client) {
  auto shared = std::make_shared<Shared>(std::move(carrier), ex, std::move(runtime), config, client);
  spawn_loops(shared, ex);
  return std::make_shared<SmuxSession>(std::move(shared));
}

io::Task<base::Result<io::StreamConnPtr>> SmuxSession::open_plain() {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(shared_->ids_mutex);
    if (shared_->go_away) co_return base::fail(base::BaseError::message("smux: stream id exhausted (GoAway)"));
    if (shared_->next_id >= kIdLimit) {
      shared_->go_away = true;
      co_return base::fail(base::BaseError::message("smux: stream id overflow (GoAway)"));
    }
    shared_->next_id += 2;
    id = shared_->next_id;
  }
  if (shared_->closed.load()) co_return base::fail(base::BaseError::closed());
  // In the table before the SYN leaves, so that an answer racing back is
  // not taken for a stream nobody knows.
  auto state = std::make_shared<StreamState>();
  {
    std::lock_guard lock(shared_->table_mutex);
    shared_->streams.insert_or_assign(id, state);
  }
  io::StreamConnPtr stream = std::make_unique<SmuxStream>(shared_, state, id);
  Frame syn = make_frame(Cmd::Syn, id);
  const bool queued = co_await shared_->frames.send(std::move(syn));
  if (!queued) co_return base::fail(base::BaseError::closed());
  co_return stream;
}

io::Task<std::optional<io::StreamConnPtr>> SmuxSession::accept() { co_return co_await shared_->incoming.recv(); }

bool SmuxSession::is_closed() const { return shared_->closed.load(); }

void SmuxSession::close() {
  shared_->shutdown();
  shared_->incoming.close();
  shared_->reader.abort();
}

}  // namespace vexa::mux::smux

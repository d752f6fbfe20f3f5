// The writer of a session's carrier: frames queued by any task go out whole
// and in order from the session's strand, so a caller that gives up never
// leaves part of a frame behind. A session over a kernel socket may also let
// a sender write its frame into the socket itself while nothing is queued
// (FrameQueue::write_now): one non-blocking call that no abort can cut, the
// rest, if any, handed to the writer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "io/conn.hpp"
#include "io/queue.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"

namespace vexa::mux {

// A header and its body, each written in full. The header sits in place
// and the body in a pooled buffer: a session sends frames by the thousand.
struct OutFrame {
  static constexpr std::size_t kMaxHead = 12;

  OutFrame() = default;
  // `head` and a copy of `payload`.
  template <std::size_t N>
  requires(N <= kMaxHead) explicit OutFrame(const std::array<std::uint8_t, N>& head, base::ConstByteSpan payload = {})
      : head_len(static_cast<std::uint8_t>(N)) {
    std::copy(head.begin(), head.end(), head_bytes.begin());
    set_body(payload);
  }
  // `head` and `body` as it is, not copied.
  template <std::size_t N>
  requires(N <= kMaxHead) OutFrame(const std::array<std::uint8_t, N>& head, base::Buffer body)
      : head_len(static_cast<std::uint8_t>(N)), body(std::move(body)) {
    std::copy(head.begin(), head.end(), head_bytes.begin());
  }
  // A frame encoded in one piece, sent as it is.
  static OutFrame whole(base::Bytes bytes);

  base::ConstByteSpan head() const { return {head_bytes.data(), head_len}; }

  // A copy of `payload`, in a pooled buffer.
  void set_body(base::ConstByteSpan payload);

  // The body goes out as two frames: `head` in front of its bytes from `at`
  // on, so that a caller's buffer larger than one frame is sent without
  // being copied into two.
  template <std::size_t N>
  requires(N <= kMaxHead) void split(const std::array<std::uint8_t, N>& head, std::size_t at) {
    std::copy(head.begin(), head.end(), split_head_bytes.begin());
    split_head_len = static_cast<std::uint8_t>(N);
    split_at = static_cast<std::uint32_t>(at);
  }
  base::ConstByteSpan split_head() const { return {split_head_bytes.data(), split_head_len}; }

  // The bytes still to send, in order, none empty: at most four parts
  // (a head, the body, or the body cut by the second head). The count.
  std::size_t parts(std::array<base::ConstByteSpan, 4>& out) const;

  std::array<std::uint8_t, kMaxHead> head_bytes{};
  std::uint8_t head_len = 0;
  std::array<std::uint8_t, kMaxHead> split_head_bytes{};
  std::uint8_t split_head_len = 0;
  std::uint32_t split_at = 0;
  // Bytes of the frame already on the wire: a carrier that took part of a
  // direct write leaves the rest to the writer.
  std::uint32_t sent = 0;
  base::Buffer body;
};

// A session's frames on their way to the writer, their payload bytes
// counted. Data waits for room in bytes as well as in frames: a sender
// that outruns the carrier keeps about one gathered write queued behind
// the one under way, not 64 frames of 64 KiB copied and waiting (which was
// most of a transfer's peak memory). Frames other than data never wait for
// bytes, so a close or an answer is not held up behind a full window.
//
// With a carrier socket given (write_direct_to), a sender may write its
// frame straight into the socket while every frame queued before has gone
// out in full: no hand-over to the writer's task and no wake-up of its
// thread for the common case of one busy stream. Frames still keep their
// order, since a frame waits in the queue whenever one is unwritten, and
// never interleave: the direct write holds the queue's lock and hands any
// part the socket did not take to the writer ahead of every other frame.
class FrameQueue {
 public:
  static constexpr std::int64_t kPayloadRoom = 256 * 1024;

  FrameQueue(const io::asio::any_io_executor& ex, std::size_t capacity) : frames_(ex, capacity) {}

  // Whether frames may go straight into the carrier's socket.
  bool writes_direct() const { return direct_ != nullptr; }
  // Frames may go straight into `socket`, the carrier's, from any thread:
  // set before the first frame is sent, by a session whose writer calls
  // written() for every frame it sends (write_frames does).
  void write_direct_to(io::KernelStream* socket) { direct_ = socket; }
  enum class Direct {
    kWritten,  // on the wire, or its rest queued ahead of every other frame
    kQueue,    // nothing written: `f` is the caller's to queue
    kFailed,   // part went out and the rest could not be queued: end the session
  };
  // One non-blocking gathered write of `f` when nothing queued is unwritten.
  Direct write_now(OutFrame& f);
  // The same for whole frames the caller holds as parts (heads and the
  // payload bytes where they lie): they go out without being copied into a
  // frame first, and only what the socket did not take is copied, into a
  // frame queued ahead of every other. kQueue leaves all of them the
  // caller's.
  Direct write_now(std::span<const base::ConstByteSpan> parts);
  // A frame of `head` and `n` payload bytes waiting in the pipe `pipe_r`:
  // the head sent with MSG_MORE and the payload spliced behind it, when
  // nothing queued is unwritten; what the socket does not take is read out
  // of the pipe into a frame queued ahead of every other. kQueue leaves
  // the frame the caller's, its bytes still in the pipe.
  Direct splice_now(base::ConstByteSpan head, int pipe_r, std::size_t n);
  // By the writer: `n` frames taken from the queue have gone out in full.
  void written(std::size_t n);
  // By the writer, before it writes frames that did not come through this
  // queue: no direct write goes out, and none is under way, until the
  // matching written(1).
  void hold_direct();
  // By the writer before it shuts the carrier's write side: no direct
  // write goes out after.
  void end_direct();

  bool try_send(OutFrame f) { return try_send_from(f); }
  // As try_send, but a refused `f` stays with the caller.
  bool try_send_from(OutFrame& f);
  // Waits for room in frames: false once closed.
  io::Task<bool> send(OutFrame f);
  // Waits for room in payload bytes, then as send.
  io::Task<bool> send_data(OutFrame f);

  std::optional<OutFrame> try_recv();
  io::Task<std::optional<OutFrame>> recv();

  void close();
  bool is_closed() const { return frames_.is_closed(); }
  io::Waker& arrivals() { return frames_.arrivals(); }

 private:
  void taken(const OutFrame& f);
  // Under direct_mutex_: whether a frame may go into the socket now.
  bool direct_open_locked() const {
    return unwritten_ == 0 && !direct_ended_ && !frames_.is_closed() && !direct_->closed();
  }
  // Under direct_mutex_: the count the socket took of `parts` (`total`
  // bytes), nullopt when nothing went out and the parts are the caller's.
  std::optional<std::size_t> send_now_locked(std::span<const base::ConstByteSpan> parts, std::size_t total);
  // Under direct_mutex_: `rest`, what follows bytes already on the wire,
  // queued ahead of every other frame.
  Direct queue_rest_locked(OutFrame& rest);

  io::Queue<OutFrame> frames_;
  // Guards the direct road: frames accepted but not yet written in full
  // (counted only while the road is open), and whether it is closed.
  std::mutex direct_mutex_;
  io::KernelStream* direct_ = nullptr;
  std::size_t unwritten_ = 0;
  bool direct_ended_ = false;
  // Counted in after a send succeeds, so the writer may take a frame
  // first: the count dips below zero for a moment.
  std::atomic<std::int64_t> payload_{0};
  io::WakerPtr room_ = io::make_waker();
};

// What sending a stream's data came to.
enum class DataSent : std::uint8_t {
  kSent,    // on the wire or queued
  kFailed,  // part went out and the rest could not be queued: end the session
  kClosed,  // the queue is closed
};

// Up to two frames of a stream's data, each a head and the caller's bytes
// behind it (the second may be empty): straight into a kernel carrier when
// nothing is queued ahead of them; otherwise, or when the socket takes none
// of them, copied into frames and queued.
template <std::size_t N>
io::Task<DataSent> send_data_frames(FrameQueue& q, const std::array<std::uint8_t, N>& head1, base::ConstByteSpan first,
                                    const std::array<std::uint8_t, N>& head2, base::ConstByteSpan second) {
  const std::array<base::ConstByteSpan, 4> parts{head1, first, head2, second};
  switch (q.write_now(std::span(parts).first(second.empty() ? 2 : 4))) {
    case FrameQueue::Direct::kWritten:
      co_return DataSent::kSent;
    case FrameQueue::Direct::kFailed:
      co_return DataSent::kFailed;
    case FrameQueue::Direct::kQueue:
      break;
  }
  if (!co_await q.send_data(OutFrame(head1, first))) co_return DataSent::kClosed;
  if (!second.empty() && !co_await q.send_data(OutFrame(head2, second))) co_return DataSent::kClosed;
  co_return DataSent::kSent;
}

// After a stream's write, over a kernel carrier, a turn through the
// scheduler: a writer whose bytes the socket keeps taking would otherwise
// hold its strand, and a reader of the far end there would find megabytes
// waiting, long gone from the cache, for its session reader to queue and
// copy once more. Over any other carrier the writer's task batches the
// queued frames, and a turn per write would only cut its batches short.
io::Task<> turn_after_write(const FrameQueue& q);

// Fills all of `out` from the pipe `pipe_r`, which holds that many bytes
// already: false when it does not.
bool take_from_pipe(int pipe_r, base::ByteSpan out);

// Frames that go out together in one gathered write, so that a burst of
// small frames costs one system call rather than two per frame.
class FrameBatch {
 public:
  // Takes `f`; whether the batch has room for more.
  bool add(OutFrame f);
  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  // Writes every frame in full and empties the batch, also when it fails.
  io::Task<base::Result<>> write_to(io::StreamConn& carrier);

 private:
  std::vector<OutFrame> frames_;
  std::vector<base::ConstByteSpan> parts_;
  std::size_t bytes_ = 0;
};

// Writes the queued frames until the queue is closed and drained (then
// shuts the carrier's write side: true) or a write fails (false; later
// frames are dropped unwritten).
io::Task<bool> write_frames(FrameQueue& frames, io::StreamConn& carrier);

// Queues `f` now when there is room, else from a task of its own on `ex`
// that waits for room while holding `keep` (the session's state): for a
// frame that must not be lost from a caller that cannot wait (a close).
void queue_soon(FrameQueue& frames, OutFrame f, const io::asio::any_io_executor& ex, std::shared_ptr<void> keep);

// Reads and drops `n` bytes of `in`; false when it fails or ends first.
io::Task<bool> skip_bytes(io::StreamRead& in, std::size_t n);

// `task` with `self` held for as long as it runs: a session's tasks keep
// its state alive.
template <class S>
io::Task<> holding(std::shared_ptr<S> self, io::Task<> task) {
  co_await std::move(task);
  self.reset();
}

// Starts a session's reader, writer and keepalive loops on `ex`, each
// holding its state.
template <class S>
void spawn_loops(const std::shared_ptr<S>& s, const io::asio::any_io_executor& ex) {
  s->reader = io::spawn_task(ex, holding(s, s->read_loop()));
  s->writer = io::spawn_task(ex, holding(s, s->write_loop()));
  s->keepalive = io::spawn_task(ex, holding(s, s->keepalive_loop()));
}

}  // namespace vexa::mux

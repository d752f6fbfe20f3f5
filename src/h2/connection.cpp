#include "h2/connection.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "base/buffer.hpp"
#include "io/kernel_read.hpp"
#include "io/kernel_write.hpp"
#include "io/waker.hpp"
#include "stream/stream_io.hpp"

namespace vexa::h2 {

namespace asio = boost::asio;
using base::BaseError;
using base::fail;

const std::string* Head::find(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

// The protocol's frame size until a peer allows more.
constexpr std::uint32_t kDefaultFrameSize = 16 * 1024;

using Clock = std::chrono::steady_clock;

// How late the connection's timer may notice a time that has come: times
// within it of each other share one firing.
constexpr std::chrono::milliseconds kTimerSlack{10};

// Body bytes one stream keeps queued for the driver at most: one relay
// buffer. The writer then fills its next buffer while the driver frames and
// writes this one, and moves no faster than the bytes leave; a writer
// several buffers ahead hands the socket bursts the far end drains a read
// at a time, so the socket's buffers fill and every byte is copied cold
// (on loopback a queue of four buffers cost half as much CPU per byte
// again as one).
constexpr std::size_t kMostQueued = 64 * 1024;

// Rounds in a row a busy stream's writer is woken first before the next
// stream's is: a writer that sends on from the buffer it just sent from,
// and its reader across the connection, find their bytes still in the
// cache, where a new stream every round finds every buffer cold (on
// sixteen streams the copies took half as much time again as on one).
// Four rounds are a quarter MiB, well under a millisecond on loopback.
constexpr std::size_t kTurnRounds = 4;

// Writes from this size up are framed straight from the writer's memory
// when the transport is a kernel socket: the kernel then makes the only
// copy, and the writer waits until its bytes are out. Smaller ones are
// copied, which costs less than the wait.
constexpr std::size_t kLeastLent = 16 * 1024;

// Empties what a driver round worked through (a list of streams, the
// pieces and bytes of its write), keeping the storage only while it is
// small: a burst of many streams at once leaves nothing of its size behind
// on a connection that goes on idle or quiet. The storage is swapped out,
// since assigning `{}` to a vector would keep it.
namespace {
template <class Item>
void settle(std::vector<Item>& worked, std::size_t kept_items = 64) {
  if (worked.capacity() > kept_items) {
    std::vector<Item>().swap(worked);
  } else {
    worked.clear();
  }
}
}  // namespace

// Items in arrival order. An empty queue holds no block of its own (a
// deque keeps one even then), so an idle stream costs none: the storage
// goes when the last item leaves and comes back with the next one.
template <class Item>
class FifoQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  Item& front() { return items_[head_]; }
  void push_back(Item item) { items_.push_back(std::move(item)); }
  void push_front(Item item) {
    if (head_ > 0) {
      items_[--head_] = std::move(item);
    } else {
      items_.insert(items_.begin(), std::move(item));
    }
  }
  void pop_front() {
    items_[head_] = Item();
    if (++head_ == items_.size()) clear();
  }
  void clear() {
    items_ = std::vector<Item>();
    head_ = 0;
  }

 private:
  std::vector<Item> items_;
  std::size_t head_ = 0;  // items before it have left
};

// A buffer of the pool that goes back to it with its owner.
class PooledChunk {
 public:
  PooledChunk() = default;
  explicit PooledChunk(Chunk bytes) : bytes_(std::move(bytes)) {}
  PooledChunk(PooledChunk&& other) noexcept : bytes_(std::exchange(other.bytes_, Chunk())) {}
  PooledChunk& operator=(PooledChunk&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes_ = std::exchange(other.bytes_, Chunk());
    }
    return *this;
  }
  ~PooledChunk() { give_back(); }

 private:
  void give_back() {
    if (bytes_.capacity() > 0) base::buf::release(std::exchange(bytes_, Chunk()));
  }
  Chunk bytes_;
};

// Received DATA bytes where they lie: most often inside the transport read
// that brought them, which the piece keeps alive, so they are copied once,
// into the reader's buffer, and not into a buffer of their own first. A
// small piece has its bytes copied into a pooled buffer of its own.
struct Piece {
  std::shared_ptr<const Chunk> owner;
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  bool frame_end = false;  // the last piece of its DATA frame
  PooledChunk own;         // where `data` lies when no read is shared
};

struct StreamState;

// A stream's place in one of the connection's lists in order of time.
struct TimedLink {
  Clock::time_point at;
  StreamState* earlier = nullptr;
  StreamState* later = nullptr;
  bool linked = false;
};

// What a stream keeps only once it waits for a time: made the first time
// it does (a response awaited within a limit, a linger after its close),
// so that the many streams that never do carry none of it.
struct Timing {
  // A response head awaited within a limit; late: the limit passed first.
  TimedLink answer;
  bool late = false;
  // The time left before reads end after a close, and what follows then.
  TimedLink linger;
  std::move_only_function<void()> after_linger;
};

// Streams in the order of the time each waits for, linked through their
// own books, so that joining and leaving allocate nothing once a stream
// has its timing.
class TimedList {
 public:
  explicit TimedList(TimedLink Timing::*link) : link_(link) {}
  StreamState* first() const { return first_; }
  Clock::time_point at(const StreamState& st) const;
  void insert(StreamState& st, Clock::time_point at);
  void remove(StreamState& st);

 private:
  TimedLink& link_of(const StreamState& st) const;

  TimedLink Timing::*link_;
  StreamState* first_ = nullptr;
  StreamState* last_ = nullptr;
};

// The books of one stream, under the connection's lock. Every open stream
// keeps one for as long as it lives, an idle one too: the flags sit
// together after the wider members, so that padding does not take a word
// for each of them.
struct StreamState {
  // What the driver is still to submit: the head, and whether a body
  // follows it.
  std::optional<std::vector<Field>> head_out;

  // The head being received, and once head_in, the head received: one
  // place for both, since the fields of one go on to be the other.
  Head head;
  // Whole DATA frames, a piece or more each.
  FifoQueue<Piece> inbox;
  std::size_t inbox_used = 0;  // bytes of the front piece read_body has taken
  // The buffer a reader waiting in read_body lends, and how much of it the
  // driver filled: DATA goes straight into it while nothing is queued.
  base::ByteSpan lent;
  std::size_t lent_filled = 0;
  std::size_t held = 0;        // received and not yet given back
  std::size_t to_release = 0;  // given back, for the driver to pass on

  // Body queued for nghttp2, a buffer per send_data or per buffer handed
  // over; the front one's window shrinks as frames take its bytes. The
  // driver writes from a buffer's bytes outside the lock: they stay where
  // they are when the buffer moves within the queue or on to the used ones.
  FifoQueue<base::Buffer> outbox;
  // Body bytes a writer lends rather than copies, behind the outbox: the
  // driver frames them from the writer's memory and writes those frames
  // before it lets go of the lock, so no lent byte is read once the writer
  // may have gone.
  base::ConstByteSpan lent_out;
  std::size_t out_len = 0;  // queued and not yet in a frame, lent included
  std::size_t send_window = 0;

  // The pieces of the DATA frame being received: a frame split across
  // reads of the transport is handed on once it is whole. Its storage goes
  // with the frame, as the queues' does.
  std::vector<Piece> partial;

  // Why the connection ended under it; none while it stands (a pointer:
  // most streams never need the room of a string).
  std::unique_ptr<const std::string> failed;

  io::WakerPtr recv = io::make_waker();
  // Made by the first writer that has to wait for room: most streams never
  // do, and their handles then cost one waker less.
  io::WakerPtr send;
  void wake_sender() const {
    if (send) send->wake();
  }

  std::unique_ptr<Timing> timing;  // none until the stream waits for a time
  Timing& timed() {
    if (!timing) timing = std::make_unique<Timing>();
    return *timing;
  }
  bool lingering() const { return timing && timing->linger.linked; }

  std::int32_t id = 0;  // 0 until the driver has submitted the request
  std::uint32_t close_code = 0;
  std::optional<std::uint32_t> reset_wanted;
  bool body_open = false;
  bool head_in = false;
  bool head_taken = false;
  bool in_ended = false;
  bool out_end = false;  // no more body after the outbox
  bool resume = false;   // the data provider has something new
  // nghttp2 holds a data provider for the body. It is let go whenever the
  // queue runs dry (its last frame leaves the stream open) and submitted
  // again with the next bytes, so that an idle body keeps none.
  bool providing = false;
  bool send_waiting = false;
  // Where a lending writer stands: its bytes lent, all of them written by
  // this round, or written and the writer woken with the round's room,
  // which it hands on unless it takes it.
  enum class Lending : std::uint8_t { None, Lent, Out, Turn };
  Lending lending = Lending::None;
  bool closed = false;
  bool detached = false;     // the handle is gone
  bool reads_ended = false;  // by our side: reads fail Closed
  bool discarding = false;   // the body goes back to the windows as it comes
  bool unread = false;       // nobody reads on: a linger ends with the stream
  bool unkept = false;       // nothing takes the body: held, not kept

  // What send_data may take now: the peer's windows, less what is queued.
  // A writer runs at most kMostQueued ahead of the driver, however large
  // the windows.
  std::size_t room() const;
  // Copies `parts` behind what is queued.
  void queue(std::span<const base::ConstByteSpan> parts);
  // Queues `buf` as it is.
  void queue(base::Buffer buf);
  // Copies what is lent and not yet framed into the outbox, for a writer
  // that lets go of it (or for bytes that must follow it).
  void unlend();
};

// Only for a stream that has its timing: one in the list, or one joining.
TimedLink& TimedList::link_of(const StreamState& st) const { return (*st.timing).*link_; }

Clock::time_point TimedList::at(const StreamState& st) const { return link_of(st).at; }

void TimedList::insert(StreamState& st, Clock::time_point at) {
  TimedLink& link = st.timed().*link_;
  link.at = at;
  link.linked = true;
  // Times are mostly alike, so a new one mostly goes last.
  StreamState* before = last_;
  while (before != nullptr && link_of(*before).at > at) before = link_of(*before).earlier;
  link.earlier = before;
  link.later = before != nullptr ? link_of(*before).later : first_;
  (link.later != nullptr ? link_of(*link.later).earlier : last_) = &st;
  (before != nullptr ? link_of(*before).later : first_) = &st;
}

void TimedList::remove(StreamState& st) {
  if (!st.timing) return;
  TimedLink& link = link_of(st);
  if (!std::exchange(link.linked, false)) return;
  (link.earlier != nullptr ? link_of(*link.earlier).later : first_) = link.later;
  (link.later != nullptr ? link_of(*link.later).earlier : last_) = link.earlier;
  link.earlier = link.later = nullptr;
}

std::size_t StreamState::room() const {
  const std::size_t most = std::min(send_window, kMostQueued);
  return most > out_len ? most - out_len : 0;
}

namespace {

// The concatenation of `parts` in a buffer of the pool, which goes back
// to it once its bytes are written.
base::Buffer joined(std::span<const base::ConstByteSpan> parts) {
  std::size_t len = 0;
  for (base::ConstByteSpan part : parts) len += part.size();
  base::Buffer buf = base::Buffer::with_size(len);
  auto into = buf.free_bytes().begin();
  for (base::ConstByteSpan part : parts) into = std::copy(part.begin(), part.end(), into);
  buf.extend(len);
  return buf;
}

}  // namespace

void StreamState::queue(std::span<const base::ConstByteSpan> parts) { queue(joined(parts)); }

void StreamState::queue(base::Buffer buf) {
  if (buf.empty()) return;
  unlend();
  out_len += buf.len();
  outbox.push_back(std::move(buf));
}

void StreamState::unlend() {
  if (lent_out.empty()) return;
  const std::array<base::ConstByteSpan, 1> lent{lent_out};
  lent_out = {};
  // Already counted in out_len.
  outbox.push_back(joined(lent));
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Role role, io::StreamConnPtr stream, const Settings& settings, asio::any_io_executor ex);
  ~Core() { nghttp2_session_del(session_); }

  // Where the driver runs, and the tasks the streams' handles start.
  const asio::any_io_executor ex_;
  // The transport's addresses, set before the first handle exists: kept
  // here once for every stream.
  std::optional<base::SocketAddr> local_;
  std::optional<base::SocketAddr> remote_;

  static io::Task<> drive(std::shared_ptr<Core> self);
  static io::Task<> read_loop(std::shared_ptr<Core> self);
  // Under the lock, for a round that framed lent bytes: its bytes to the
  // socket as far as it takes them now, the rest copied into the round's
  // own storage for `parts`. The writers whose lent bytes are all out then
  // count as waiting for room, so that refresh_windows gives their turns
  // as a writer's that copied; let_lenders_go() wakes the others after
  // it. Fails as the socket does.
  Result<> write_lent(std::vector<base::ConstByteSpan>& parts);
  void let_lenders_go();

  // Asks the driver for a round; under the lock. A wake-up alone leaves a
  // permit that may outlive the round that served it: the flag tells such
  // a wake-up from one with work behind it.
  void poke() {
    work_ = true;
    wake_->wake();
  }
  // Marks something for the driver to do; under the lock.
  void touch(const std::shared_ptr<StreamState>& st) {
    dirty_.push_back(st);
    poke();
  }
  // `n` received bytes a reader took, for the driver to give back; under
  // the lock. The driver is woken only once a quarter of a window is owed:
  // until then the peer still has room to send, and what it sends brings
  // a driver round that passes these on too.
  void give_back(const std::shared_ptr<StreamState>& st, std::size_t n);

  // Puts `st` on `list` until `at`, for the driver to see to once `at`
  // has passed; under the lock.
  void schedule(TimedList& list, StreamState& st, Clock::time_point at);

  // Response heads awaited within limits, and closed streams whose reads
  // end a little later: one timer for all of them, armed by the driver for
  // the first time to come, so that a run of opens arms it about once per
  // limit rather than once per stream.
  TimedList answers_{&Timing::answer};
  TimedList lingers_{&Timing::linger};
  std::optional<asio::steady_timer> timer_;  // the driver's, while it runs
  // Ends the linger of `st` now: the stream is closed and nobody reads it,
  // so the linger would only keep its books. What follows runs after the
  // driver's round; under the lock.
  void cut_linger(StreamState& st);
  // Moves what follows the lingers cut since into `due`; under the lock.
  void take_cut_lingers(std::vector<std::move_only_function<void()>>& due);
  std::vector<std::move_only_function<void()>> lingers_cut_;

  mutable std::mutex mutex_;
  Role role_;
  io::StreamConnPtr stream_;
  // Whether writers may lend their bytes: the transport is a kernel
  // socket, whose non-blocking send takes them while the lock is held.
  bool lends_ = false;
  // Whether a write of `parts` is lent rather than copied: its last part
  // is large and the transport may take it under the lock.
  bool lends(std::span<const base::ConstByteSpan> parts) const {
    return lends_ && !parts.empty() && parts.back().size() >= kLeastLent;
  }
  // This round framed lent bytes: it is written before the lock goes.
  bool round_lends_ = false;
  nghttp2_session* session_ = nullptr;
  io::WakerPtr wake_ = io::make_waker();
  bool work_ = false;

  // Bytes the reader brought in, and how its reads ended.
  // The first in_len_ bytes of in_bytes_: the reader hands its pooled
  // buffer over whole, so nothing is copied, and it goes back to the pool
  // once nghttp2 has taken its bytes and no stream holds a piece of it.
  Chunk in_bytes_;
  std::size_t in_len_ = 0;
  // The read nghttp2 is being fed, while it is: its bytes, and once a
  // piece holds them, the shared read they moved into (most reads of a
  // connection that carries small frames are never held, and go straight
  // back to the pool). How many reads are still held by pieces (shared
  // with their owners, which may outlive this).
  Chunk feeding_bytes_;
  std::shared_ptr<const Chunk> feeding_;
  std::shared_ptr<std::atomic<std::size_t>> reads_held_ = std::make_shared<std::atomic<std::size_t>>(0);
  // A piece of the read being fed, or a copy of its own where a small piece
  // would hold a large read, or too many reads are held already.
  Piece piece_of(const std::uint8_t* data, std::size_t len);
  std::optional<std::string> in_end_;
  io::WakerPtr reader_wake_ = io::make_waker();
  bool reader_done_ = false;
  io::WakerPtr reader_done_wake_ = io::make_waker();

  std::vector<std::shared_ptr<StreamState>> to_submit_;
  std::vector<std::shared_ptr<StreamState>> dirty_;
  // What a round takes off the two lists above to work through: swapped
  // with them, so that their storage stays from round to round (a run of
  // opens would allocate both lists anew every round).
  std::vector<std::shared_ptr<StreamState>> submitting_;
  std::vector<std::shared_ptr<StreamState>> touched_;
  std::map<std::int32_t, std::shared_ptr<StreamState>> live_;
  FifoQueue<std::shared_ptr<StreamState>> accepted_;
  io::WakerPtr accept_wake_ = io::make_waker();

  std::uint64_t pings_wanted_ = 0;
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pongs_ = 0;
  io::WakerPtr pong_wake_ = io::make_waker();

  // What a stream opened now may send before the peer has seen its head:
  // the peer's initial stream window, within the connection's.
  std::size_t fresh_window_ = NGHTTP2_INITIAL_WINDOW_SIZE;

  std::optional<std::uint32_t> goaway_wanted_;
  bool goaway_sent_ = false;
  bool goaway_received_ = false;
  bool close_wanted_ = false;
  bool started_ = false;
  std::uint32_t send_frame_size_ = 0;
  std::optional<std::string> failed_;
  bool ended_ = false;
  io::WakerPtr state_wake_ = io::make_waker();

  // Body bytes writers queued since the driver's last round, on every
  // stream: a round takes at most about one relay buffer from writers, so
  // that many streams writing at once keep no more bytes in flight than one
  // does (sixteen streams a buffer each cost about twice the CPU per byte
  // of one, the bytes gone cold before the socket took them). Writers that
  // find the round full wait for the next; the stream woken first changes
  // from round to round, so that each gets its turn.
  std::size_t round_queued_ = 0;
  std::int32_t woken_first_ = 0;
  std::size_t turn_rounds_ = 0;  // rounds in a row woken_first_ was woken first
  // What `st` may queue now: its own room, while the round has room.
  std::size_t room(const StreamState& st) const { return round_queued_ < kMostQueued ? st.room() : 0; }

  // Bytes readers gave back since the driver's last round, and how many
  // of them (on one stream, on the connection) wake it.
  std::size_t owed_ = 0;
  std::size_t stream_owed_wake_;
  std::size_t connection_owed_wake_;

 private:
  // One round's bytes for the transport, gathered in order: what nghttp2
  // serialized (copied into out_), and the DATA payloads where the streams
  // queued them. The chunks a round used up, and the streams it wrote
  // from, are held until the write is over.
  struct OutPiece {
    const std::uint8_t* data;  // null: `len` bytes of out_ from `offset`
    std::size_t offset;
    std::size_t len;
  };
  void out_copy(const std::uint8_t* data, std::size_t len);
  void out_refer(const std::uint8_t* data, std::size_t len);
  void out_parts(std::vector<base::ConstByteSpan>& parts) const;
  void out_done();
  Chunk out_;
  std::vector<OutPiece> out_pieces_;
  std::vector<base::Buffer> out_used_;
  std::vector<std::shared_ptr<StreamState>> out_streams_;

  std::optional<Clock::time_point> timer_for_;  // what the timer is armed for
  std::uint64_t timer_round_ = 0;
  // What the driver does when times have come: answers are late, and
  // lingers over, their reads ended and what follows moved to `due`.
  void expire(std::vector<std::move_only_function<void()>>& due);

  void fail_all(const std::string& why);
  void apply_commands();
  void refresh_windows();
  void submit(const std::shared_ptr<StreamState>& st);
  // Hands nghttp2 a data provider for what `st` has queued; false, with
  // `st` kept for provide_unopened(), while its stream is not open yet.
  bool provide(const std::shared_ptr<StreamState>& st);
  // provide() for the streams it kept; whether any took a provider.
  bool provide_unopened();
  std::vector<std::shared_ptr<StreamState>> unopened_;

  static StreamState* find(nghttp2_session* s, std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int on_data(nghttp2_session* s, std::uint8_t flags, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user);
  static int on_close(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user);
  static ssize_t frame_length(nghttp2_session* s, std::uint8_t type, std::int32_t id, std::int32_t conn_window,
                              std::int32_t stream_window, std::uint32_t peer_most, void* user);
  static ssize_t read_body(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user);
  static int send_body(nghttp2_session* s, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
                       nghttp2_data_source* source, void* user);
};

namespace {

std::string reset_text(std::uint32_t code) { return std::string("stream reset: ") + nghttp2_http2_strerror(code); }

// Each read of the transport takes this much at most: one hand-over to the
// driver per read, so a larger bite costs fewer of them.
constexpr std::size_t kLayerReadChunk = 64 * 1024;

// A transport read that pieces may hold on to: back to the pool, and off
// the count of reads held, once the last of them lets go.
std::shared_ptr<const Chunk> held_read(Chunk bytes, const std::shared_ptr<std::atomic<std::size_t>>& count) {
  count->fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const Chunk>(new Chunk(std::move(bytes)), [count](const Chunk* read) {
    count->fetch_sub(1, std::memory_order_relaxed);
    base::buf::release(std::move(*const_cast<Chunk*>(read)));
    delete read;
  });
}

// A quarter of a receive window we announce (zero: the protocol's). nghttp2
// sends a WINDOW_UPDATE once half a window is given back, so a peer held up
// by a window always has more than this owed to it.
std::size_t owed_wake(std::uint32_t window) { return (window != 0 ? window : NGHTTP2_INITIAL_WINDOW_SIZE) / 4; }

// Gives received bytes back; a stream nghttp2 has let go of still owes its
// share of the connection's window.
void consume(nghttp2_session* s, std::int32_t id, std::size_t n) {
  if (nghttp2_session_consume(s, id, n) != 0) nghttp2_session_consume_connection(s, n);
}

}  // namespace

Core::Core(Role role, io::StreamConnPtr stream, const Settings& settings, asio::any_io_executor ex)
    : ex_(std::move(ex)),
      role_(role),
      stream_(std::move(stream)),
      lends_(stream_->kernel_stream() != nullptr),
      stream_owed_wake_(owed_wake(settings.stream_window)),
      connection_owed_wake_(owed_wake(settings.connection_window)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
  nghttp2_session_callbacks_set_send_data_callback(cbs, send_body);
  if (settings.send_frame_size > kDefaultFrameSize) {
    send_frame_size_ = settings.send_frame_size;
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, frame_length);
  }
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // A server would otherwise keep every closed stream for the priority
  // tree, up to the stream limit it announced: with none announced, a
  // long-lived connection grows by a stream's books for every request.
  nghttp2_option_set_no_closed_streams(opt, 1);
  if (role == Role::Client) {
    nghttp2_session_client_new2(&session_, cbs, this, opt);
  } else {
    nghttp2_session_server_new2(&session_, cbs, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> entries;
  if (role == Role::Client) entries.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  if (settings.stream_window != 0) entries.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window});
  if (settings.max_concurrent_streams != 0)
    entries.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams});
  if (settings.max_frame_size != 0) entries.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size});
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  if (settings.connection_window != 0)
    nghttp2_session_set_local_window_size(
        session_, NGHTTP2_FLAG_NONE, 0,
        static_cast<std::int32_t>(std::min<std::uint32_t>(settings.connection_window, NGHTTP2_MAX_WINDOW_SIZE)));
}

int Core::on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST || core->role_ != Role::Server)
    return 0;
  auto st = std::make_shared<StreamState>();
  st->id = frame->hd.stream_id;
  core->live_[st->id] = st;
  nghttp2_session_set_stream_user_data(s, st->id, st.get());
  return 0;
}

int Core::on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  auto* st = find(s, frame->hd.stream_id);
  if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS || st->head_in) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") std::from_chars(v.data(), v.data() + v.size(), st->head.status);
  // Room for two at once: a CONNECT's head is two fields, and a longer
  // head grows from there one step sooner.
  if (st->head.fields.empty()) st->head.fields.reserve(2);
  st->head.fields.emplace_back(n, v);
  return 0;
}

int Core::on_frame(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        ++core->pongs_;
        core->pong_wake_->wake();
      }
      return 0;
    case NGHTTP2_GOAWAY:
      core->goaway_received_ = true;
      core->state_wake_->wake();
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: break;
    default: return 0;
  }
  auto* st = find(s, frame->hd.stream_id);
  if (st == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->head_in) {
    if (st->head.status >= 100 && st->head.status < 200) {
      st->head = {};  // an informational head; the real one follows
    } else {
      st->head_in = true;
      if (core->role_ == Role::Server) {
        core->accepted_.push_back(core->live_[st->id]);
        core->accept_wake_->wake();
      }
    }
  }
  if (frame->hd.type == NGHTTP2_DATA && !st->partial.empty()) {
    st->partial.back().frame_end = true;
    for (Piece& piece : st->partial) st->inbox.push_back(std::move(piece));
    st->partial = std::vector<Piece>();
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) st->in_ended = true;
  st->recv->wake();
  return 0;
}

int Core::on_data(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                  void* user) {
  auto* st = find(s, id);
  if (st == nullptr) return 0;
  if (st->detached || st->discarding) {
    consume(s, id, len);
    return 0;
  }
  st->held += len;
  if (st->unkept) return 0;
  // Into the waiting reader's buffer while nothing is queued ahead.
  if (st->lent.size() > st->lent_filled && st->inbox.empty() && st->partial.empty()) {
    const std::size_t k = std::min(len, st->lent.size() - st->lent_filled);
    std::memcpy(st->lent.data() + st->lent_filled, data, k);
    st->lent_filled += k;
    st->recv->wake();
    data += k;
    len -= k;
    if (len == 0) return 0;
  }
  st->partial.push_back(static_cast<Core*>(user)->piece_of(data, len));
  return 0;
}

Piece Core::piece_of(const std::uint8_t* data, std::size_t len) {
  // A piece holds its whole read: only large ones do, and only so many
  // reads at a time, so a peer's small frames on a stream nobody reads
  // cannot hold many reads for a few bytes each.
  constexpr std::size_t kLeastHeld = kLayerReadChunk / 8;
  constexpr std::size_t kMostReadsHeld = 8;
  // The read's bytes stay where they are when they move into the shared
  // read: only the vector that owns them changes.
  const Chunk& read = feeding_ ? *feeding_ : feeding_bytes_;
  const bool inside = !read.empty() && data >= read.data() && data + len <= read.data() + read.size();
  if (inside && len >= kLeastHeld && (feeding_ || reads_held_->load(std::memory_order_relaxed) < kMostReadsHeld)) {
    if (!feeding_) {
      feeding_ = held_read(std::move(feeding_bytes_), reads_held_);
      feeding_bytes_ = Chunk();
    }
    return Piece{feeding_, data, len, false, PooledChunk()};
  }
  Chunk own = base::buf::acquire(len);
  std::memcpy(own.data(), data, len);
  const std::uint8_t* at = own.data();
  return Piece{nullptr, at, len, false, PooledChunk(std::move(own))};
}

int Core::on_close(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
  auto* core = static_cast<Core*>(user);
  const auto it = core->live_.find(id);
  if (it == core->live_.end()) return 0;
  auto& st = *it->second;
  st.closed = true;
  st.close_code = code;
  st.recv->wake();
  st.wake_sender();
  nghttp2_session_set_stream_user_data(s, id, nullptr);
  if (st.unread && st.lingering()) core->cut_linger(st);
  core->live_.erase(it);
  return 0;
}

ssize_t Core::frame_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t, std::int32_t,
                           std::uint32_t peer_most, void* user) {
  const auto& core = *static_cast<const Core*>(user);
  return static_cast<ssize_t>(std::min(core.send_frame_size_, peer_most));
}

// Hands nghttp2 the length of the next DATA frame only: send_body puts its
// payload in the round's pieces straight from the queue.
ssize_t Core::read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto& st = *static_cast<StreamState*>(source->ptr);
  const std::size_t n = std::min(length, st.out_len);
  if (n == st.out_len) {
    if (st.out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.providing = false;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    } else {
      // The queue's last bytes: the provider ends with them and the body
      // stays open for the next.
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      st.providing = false;
    }
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int Core::send_body(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
                    nghttp2_data_source* source, void* user) {
  auto& core = *static_cast<Core*>(user);
  auto& st = *static_cast<StreamState*>(source->ptr);
  constexpr std::size_t kFrameHead = 9;
  core.out_copy(head, kFrameHead);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) {
    const auto pad_len = static_cast<std::uint8_t>(padding - 1);
    core.out_copy(&pad_len, 1);
  }
  // The stream stays alive until its bytes are written, whatever closes it
  // meanwhile.
  if (const auto it = core.live_.find(frame->hd.stream_id); it != core.live_.end()) {
    core.out_streams_.push_back(it->second);
  }
  for (std::size_t left = length; left > 0;) {
    if (st.outbox.empty()) {
      // The lent bytes come last.
      const std::size_t k = std::min(left, st.lent_out.size());
      core.out_refer(st.lent_out.data(), k);
      st.lent_out = st.lent_out.subspan(k);
      st.out_len -= k;
      left -= k;
      core.round_lends_ = true;
      continue;
    }
    base::Buffer& front = st.outbox.front();
    const std::size_t k = std::min(left, front.len());
    core.out_refer(front.data().data(), k);
    front.advance(k);
    st.out_len -= k;
    left -= k;
    if (front.empty()) {
      // Moved, its bytes stay where the piece points.
      core.out_used_.push_back(std::move(front));
      st.outbox.pop_front();
    }
  }
  if (padding > 1) {
    const Chunk zeros(padding - 1, 0);
    core.out_copy(zeros.data(), zeros.size());
  }
  // A writer waiting for room hears of it once the round has sent all it
  // will (refresh_windows), not at every frame.
  return 0;
}

void Core::out_copy(const std::uint8_t* data, std::size_t len) {
  if (!out_pieces_.empty() && out_pieces_.back().data == nullptr) {
    out_pieces_.back().len += len;
  } else {
    out_pieces_.push_back({nullptr, out_.size(), len});
  }
  out_.insert(out_.end(), data, data + len);
}

void Core::out_refer(const std::uint8_t* data, std::size_t len) { out_pieces_.push_back({data, 0, len}); }

void Core::out_parts(std::vector<base::ConstByteSpan>& parts) const {
  parts.clear();
  for (const OutPiece& piece : out_pieces_) {
    parts.emplace_back(piece.data != nullptr ? piece.data : out_.data() + piece.offset, piece.len);
  }
}

void Core::out_done() {
  // A round's own bytes are its frames other than DATA payloads: a few
  // heads and settings, unless a burst of streams opened or ended at once.
  constexpr std::size_t kKeptBytes = 16 * 1024;
  settle(out_, kKeptBytes);
  settle(out_pieces_);
  settle(out_used_);
  settle(out_streams_);
}

void Core::submit(const std::shared_ptr<StreamState>& st) {
  auto fields = std::move(*st->head_out);
  st->head_out.reset();
  // A head of a few fields (every CONNECT and its answer) is listed on the
  // stack; nghttp2 copies what it keeps.
  constexpr std::size_t kFewFields = 8;
  std::array<nghttp2_nv, kFewFields> few;
  std::vector<nghttp2_nv> many;
  std::span<nghttp2_nv> nva;
  if (fields.size() <= kFewFields) {
    for (std::size_t i = 0; i < fields.size(); ++i) few[i] = name_value(fields[i]);
    nva = std::span(few).first(fields.size());
  } else {
    many = name_values(fields);
    nva = many;
  }
  // A head with body bytes behind it takes a provider along, which nghttp2
  // starts once the head is out; one whose body is yet to come leaves the
  // stream open without one.
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = read_body;
  const bool bytes_behind = st->body_open && (st->out_len > 0 || st->out_end);
  const nghttp2_data_provider* body = bytes_behind ? &provider : nullptr;
  const bool open_ended = st->body_open && !bytes_behind;
  st->providing = bytes_behind;
  if (role_ == Role::Client) {
    const auto id = open_ended ? nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(),
                                                        nva.size(), st.get())
                               : nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, st.get());
    if (id < 0) {
      st->closed = true;
      st->failed = std::make_unique<const std::string>(nghttp2_strerror(id));
      st->recv->wake();
      st->wake_sender();
      return;
    }
    st->id = id;
    live_[id] = st;
  } else if (const int rv = open_ended ? nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st->id, nullptr,
                                                                nva.data(), nva.size(), nullptr)
                                       : nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), body);
             rv != 0) {
    st->failed = std::make_unique<const std::string>(nghttp2_strerror(rv));
    st->wake_sender();
  }
}

bool Core::provide(const std::shared_ptr<StreamState>& st) {
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = read_body;
  if (nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, st->id, &provider) == 0) {
    st->providing = true;
    return true;
  }
  // Its head is still to go out (held back by the peer's stream limit, or
  // submitted this round): tried again after each round's writes.
  if (nghttp2_session_find_stream(session_, st->id) == nullptr && !st->closed) unopened_.push_back(st);
  return false;
}

bool Core::provide_unopened() {
  bool provided = false;
  std::vector<std::shared_ptr<StreamState>> waiting = std::exchange(unopened_, {});
  for (auto& st : waiting)
    if (!st->closed && !st->providing && provide(st)) provided = true;
  return provided;
}

void Core::give_back(const std::shared_ptr<StreamState>& st, std::size_t n) {
  if (n == 0) return;
  // A stream owing bytes is already on the dirty list until the driver
  // has passed them on.
  if (st->to_release == 0) dirty_.push_back(st);
  st->to_release += n;
  owed_ += n;
  if (st->to_release >= stream_owed_wake_ || owed_ >= connection_owed_wake_) poke();
}

void Core::apply_commands() {
  // Every stream owing bytes is on the dirty list: this round passes all
  // of them on.
  owed_ = 0;
  submitting_.swap(to_submit_);
  for (auto& st : submitting_)
    if (!st->detached) submit(st);
  settle(submitting_);
  touched_.swap(dirty_);
  for (auto& st : touched_) {
    if (st->id == 0) continue;
    if (st->to_release != 0) consume(session_, st->id, std::exchange(st->to_release, 0));
    if (st->closed) continue;
    if (st->reset_wanted) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, *st->reset_wanted);
      st->reset_wanted.reset();
    } else if (st->head_out) {
      submit(st);
    }
    if (!std::exchange(st->resume, false)) continue;
    if (st->providing) {
      nghttp2_session_resume_data(session_, st->id);
    } else {
      (void)provide(st);
    }
  }
  settle(touched_);
  for (; pings_sent_ < pings_wanted_; ++pings_sent_) nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  if (goaway_wanted_ && !goaway_sent_) {
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          *goaway_wanted_, nullptr, 0);
    state_wake_->wake();
  }
}

void Core::refresh_windows() {
  const auto conn_window = std::max(0, nghttp2_session_get_remote_window_size(session_));
  const auto initial = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  fresh_window_ = std::min<std::size_t>(static_cast<std::size_t>(conn_window), initial);
  // Waiting writers wake in the order of their streams, from the one woken
  // first last round while its turn of kTurnRounds lasts and from the one
  // after it then, and only as many as the round takes: the others would
  // run only to find it full and wait again (fifteen wake-ups a round for
  // nothing on sixteen busy streams). A writer woken that leaves without
  // taking its turn asks for another round, which wakes the next.
  const auto from =
      turn_rounds_ < kTurnRounds ? live_.lower_bound(woken_first_) : live_.upper_bound(woken_first_);
  bool first = true;
  std::size_t round_left = kMostQueued - std::min(round_queued_, kMostQueued);
  const auto refresh = [&](StreamState& st) {
    const auto w = std::max(0, nghttp2_session_get_stream_remote_window_size(session_, st.id));
    st.send_window = static_cast<std::size_t>(std::min(conn_window, w));
    if (round_left == 0 || !st.send_waiting) return;
    if (const std::size_t r = room(st); r > 0) {
      st.send_waiting = false;
      st.wake_sender();
      round_left -= std::min(r, round_left);
      if (std::exchange(first, false)) {
        turn_rounds_ = st.id == woken_first_ ? turn_rounds_ + 1 : 1;
        woken_first_ = st.id;
      }
    }
  };
  for (auto it = from; it != live_.end(); ++it) refresh(*it->second);
  for (auto it = live_.begin(); it != from; ++it) refresh(*it->second);
}

void Core::schedule(TimedList& list, StreamState& st, Clock::time_point at) {
  list.insert(st, at);
  // The timer already armed for an earlier time serves this one too.
  if (!timer_for_ || at < *timer_for_) poke();
}

void Core::expire(std::vector<std::move_only_function<void()>>& due) {
  const auto next = [this]() -> std::optional<Clock::time_point> {
    const StreamState* a = answers_.first();
    const StreamState* l = lingers_.first();
    if (a == nullptr && l == nullptr) return std::nullopt;
    if (a == nullptr) return lingers_.at(*l);
    if (l == nullptr) return answers_.at(*a);
    return std::min(answers_.at(*a), lingers_.at(*l));
  };
  auto first = next();
  if (!first || !timer_ || (timer_for_ && *first >= *timer_for_)) return;
  const auto now = Clock::now();
  for (StreamState* st = answers_.first(); st != nullptr && answers_.at(*st) <= now; st = answers_.first()) {
    answers_.remove(*st);
    st->timing->late = true;
    st->recv->wake();
  }
  for (StreamState* st = lingers_.first(); st != nullptr && lingers_.at(*st) <= now; st = lingers_.first()) {
    lingers_.remove(*st);
    st->reads_ended = true;
    st->recv->wake();
    due.push_back(std::move(st->timing->after_linger));
    st->timing->after_linger = nullptr;
  }
  first = next();
  if (!first) return;
  // Re-arming abandons the wait in progress; its completion finds its
  // round gone.
  timer_for_ = *first;
  timer_->expires_at(*first + kTimerSlack);
  timer_->async_wait([weak = weak_from_this(), round = ++timer_round_](boost::system::error_code ec) {
    auto core = weak.lock();
    if (ec || !core) return;
    std::lock_guard lock(core->mutex_);
    if (core->timer_round_ != round) return;
    core->timer_for_.reset();
    core->poke();
  });
}

void Core::cut_linger(StreamState& st) {
  lingers_.remove(st);
  st.reads_ended = true;
  st.recv->wake();
  lingers_cut_.push_back(std::move(st.timing->after_linger));
  st.timing->after_linger = nullptr;
}

void Core::take_cut_lingers(std::vector<std::move_only_function<void()>>& due) {
  for (auto& then : lingers_cut_) due.push_back(std::move(then));
  settle(lingers_cut_);
}

void Core::fail_all(const std::string& why) {
  if (!failed_) failed_ = why;
  for (auto& [id, st] : live_) {
    st->failed = std::make_unique<const std::string>(*failed_);
    st->closed = true;
    st->recv->wake();
    st->wake_sender();
  }
  for (auto& st : to_submit_) {
    st->failed = std::make_unique<const std::string>(*failed_);
    st->closed = true;
    st->recv->wake();
    st->wake_sender();
  }
  live_.clear();
  to_submit_.clear();
  unopened_.clear();
  accept_wake_->wake();
  pong_wake_->wake();
  state_wake_->wake();
}

namespace {

// Most rounds' bytes fit in the socket's buffer at once: one non-blocking
// send straight to the kernel socket under `stream` (when it is one) takes
// them without a write coroutine, and what it took is dropped from the
// front of `parts`. What is left goes the way that waits for room.
Result<> send_now(io::StreamConn& stream, std::vector<base::ConstByteSpan>& parts) {
  io::KernelStream* socket = stream.kernel_stream();
  if (socket == nullptr) return {};
  auto sent = io::write_now_gathered(*socket, parts);
  if (!sent) return {};
  if (!*sent) return fail(std::move(sent->error()));
  if (io::drop_sent(parts, **sent)) parts.clear();
  return {};
}

// The same for a read: one non-blocking receive from the kernel socket,
// with no read coroutine (a short one, which empties the socket, leaves
// its readiness, so the next wait waits). None when there is no such
// socket or nothing to take now; the stream's own read then waits for its
// bytes (or its end).
std::optional<Result<std::size_t>> read_now(io::StreamConn& stream, base::ByteSpan out) {
  io::KernelStream* socket = stream.kernel_stream();
  if (socket == nullptr) return std::nullopt;
  auto got = io::read_now_scattered(*socket, std::span<const base::ByteSpan>(&out, 1));
  if (!got || (*got && **got == 0)) return std::nullopt;
  return got;
}

}  // namespace

Result<> Core::write_lent(std::vector<base::ConstByteSpan>& parts) {
  round_lends_ = false;
  out_parts(parts);
  auto w = send_now(*stream_, parts);
  if (!w) {
    parts.clear();
  } else if (!parts.empty()) {
    // Held with the round's used buffers until its write is over.
    base::Buffer rest = joined(parts);
    parts.assign(1, rest.data());
    out_used_.push_back(std::move(rest));
  }
  for (const auto& st : out_streams_) {
    if (st->lending == StreamState::Lending::Lent && st->lent_out.empty()) {
      st->lending = StreamState::Lending::Out;
      st->send_waiting = true;
    }
  }
  return w;
}

void Core::let_lenders_go() {
  for (const auto& st : out_streams_) {
    if (st->lending != StreamState::Lending::Out) continue;
    // Woken by refresh_windows with the round's room: a writer that does
    // not take it hands it on (lend_parts). The others wake after those,
    // and find the round taken.
    const bool turn = !std::exchange(st->send_waiting, false);
    st->lending = turn ? StreamState::Lending::Turn : StreamState::Lending::None;
    if (!turn) st->wake_sender();
  }
}

io::Task<> Core::read_loop(std::shared_ptr<Core> self) {
  struct Done {
    Core& core;
    ~Done() {
      std::lock_guard lock(core.mutex_);
      core.reader_done_ = true;
      core.reader_done_wake_->wake();
    }
  } done{*self};
  // An idle connection holds no read buffer: after a short read (the
  // transport drained) the next buffer is taken once bytes wait again (a
  // failure there is the read's to report).
  bool drained = true;
  for (;;) {
    if (drained) (void)co_await self->stream_->wait_readable();
    // Each read takes a buffer of the pool; the driver gives it back once
    // nghttp2 has its bytes, so the reader reads on meanwhile.
    Chunk buf = base::buf::acquire(kLayerReadChunk);
    auto now = read_now(*self->stream_, buf);
    Result<std::size_t> n = now ? std::move(*now) : co_await self->stream_->read(buf);
    // One buffer at a time is the driver's: the next waits for it to be
    // taken.
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->failed_) co_return;
        if (self->in_len_ == 0) break;
      }
      co_await self->reader_wake_->wait();
    }
    std::lock_guard lock(self->mutex_);
    if (!n || *n == 0) {
      self->in_end_ = !n && !n.error().is(BaseError::Kind::Eof) ? n.error().message() : "connection closed";
      self->poke();
      co_return;
    }
    drained = *n < kLayerReadChunk;
    self->in_bytes_ = std::move(buf);
    self->in_len_ = *n;
    self->poke();
  }
}

io::Task<> Core::drive(std::shared_ptr<Core> self) {
  auto& core = *self;
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_loop(self), asio::detached);
  {
    std::lock_guard lock(core.mutex_);
    core.timer_.emplace(ex);
  }
  // What follows lingers that are over: run outside the lock.
  std::vector<std::move_only_function<void()>> due;
  // Kept from round to round, as the pieces are.
  std::vector<base::ConstByteSpan> parts;
  for (;;) {
    // A round that framed lent bytes has written what the socket took
    // before the lock went; `parts` holds the rest then.
    bool gathered = false;
    {
      std::lock_guard lock(core.mutex_);
      core.work_ = false;
      if (core.close_wanted_) core.fail_all("connection closed");
      if (!core.failed_ && core.in_len_ != 0) {
        core.feeding_bytes_ = std::exchange(core.in_bytes_, Chunk());
        const auto rv = nghttp2_session_mem_recv(core.session_, core.feeding_bytes_.data(), core.in_len_);
        core.in_len_ = 0;
        // Not held by any piece: back to the pool now.
        if (!core.feeding_) base::buf::release(std::move(core.feeding_bytes_));
        core.feeding_bytes_ = Chunk();
        core.feeding_.reset();
        // The reader may hand over its next read while this round goes on.
        core.reader_wake_->wake();
        if (rv < 0) core.fail_all(nghttp2_strerror(static_cast<int>(rv)));
      }
      if (!core.failed_ && core.in_end_) core.fail_all(*core.in_end_);
      if (!core.failed_) {
        core.apply_commands();
        core.expire(due);
        // Heads sent open their streams: bodies waiting for that follow.
        for (bool again = true; again && !core.failed_;) {
          for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(core.session_, &data);
            if (n < 0) core.fail_all(nghttp2_strerror(static_cast<int>(n)));
            if (n <= 0) break;
            core.out_copy(data, static_cast<std::size_t>(n));
          }
          again = !core.failed_ && core.provide_unopened();
        }
        if (core.round_lends_ && !core.failed_) {
          gathered = true;
          if (auto w = core.write_lent(parts); !w) core.fail_all(w.error().message());
        }
        core.round_queued_ = 0;
        if (!core.failed_) core.refresh_windows();
        if (gathered) core.let_lenders_go();
      }
      core.take_cut_lingers(due);
    }
    for (auto& then : due) then();
    settle(due);
    if (!gathered) {
      std::lock_guard lock(core.mutex_);
      core.out_parts(parts);
    }
    if (!parts.empty() || gathered) {
      auto w = gathered ? Result<>{} : send_now(*core.stream_, parts);
      if (w && !parts.empty()) w = co_await io::write_all_gathered(*core.stream_, parts);
      settle(parts);
      std::lock_guard lock(core.mutex_);
      core.out_done();
      if (!w) core.fail_all(w.error().message());
    }
    {
      std::lock_guard lock(core.mutex_);
      if (!core.started_) {
        core.started_ = true;
        core.state_wake_->wake();
      }
      if (!core.failed_ && nghttp2_session_want_read(core.session_) == 0 &&
          nghttp2_session_want_write(core.session_) == 0)
        core.fail_all("connection finished");
      if (core.failed_) break;
    }
    // A permit left by a wake-up the last round already served asks for
    // nothing: the wait goes on.
    for (;;) {
      co_await core.wake_->wait();
      std::lock_guard lock(core.mutex_);
      if (core.work_) break;
    }
  }
  {
    // Lingers end with the connection, and none starts after it.
    std::lock_guard lock(core.mutex_);
    core.timer_.reset();
    core.timer_for_.reset();
    while (StreamState* st = core.lingers_.first()) {
      core.lingers_.remove(*st);
      due.push_back(std::move(st->timing->after_linger));
      st->timing->after_linger = nullptr;
    }
    core.take_cut_lingers(due);
  }
  for (auto& then : due) then();
  due.clear();
  core.reader_wake_->wake();
  (void)core.stream_->close();
  // The socket goes once the reader has let go of it, whoever still holds
  // stream handles: the peer sees the end now, not when they are dropped.
  for (;;) {
    {
      std::lock_guard lock(core.mutex_);
      if (core.reader_done_) break;
    }
    co_await core.reader_done_wake_->wait();
  }
  core.stream_.reset();
  std::lock_guard lock(core.mutex_);
  core.ended_ = true;
  core.state_wake_->wake();
}

// --- Stream ---------------------------------------------------------------

namespace {

// Received bytes nobody will read: dropped, and their room handed back to
// the peer's windows at the next driver round.
void give_back_received(StreamState& st) {
  st.to_release += std::exchange(st.held, 0);
  st.inbox.clear();
  st.inbox_used = 0;
  st.partial = std::vector<Piece>();
}

}  // namespace

Stream::Stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Stream::~Stream() {
  std::lock_guard lock(core_->mutex_);
  auto& st = *state_;
  st.detached = true;
  give_back_received(st);
  // Both sides ended: what is still queued goes out and the stream closes
  // by itself. Anything else is abandoned, and the peer is told.
  if (!st.closed && !(st.out_end && st.in_ended)) st.reset_wanted = NGHTTP2_CANCEL;
  // A closed stream with nothing to give back leaves the driver nothing to
  // do: no round for it.
  if (st.closed && st.to_release == 0) return;
  core_->touch(state_);
}

void Stream::discard_body() {
  {
    std::lock_guard lock(core_->mutex_);
    auto& st = *state_;
    st.discarding = true;
    give_back_received(st);
    core_->touch(state_);
  }
  // Nobody reads on: the room its waker kept for readers goes too (an idle
  // upload would hold it for life).
  state_->recv->shed();
}

void Stream::end_reads_after(std::chrono::milliseconds linger, std::move_only_function<void()> then) {
  {
    std::lock_guard lock(core_->mutex_);
    if (core_->timer_ && !state_->lingering()) {
      state_->timed().after_linger = std::move(then);
      core_->schedule(core_->lingers_, *state_, Clock::now() + linger);
      if (state_->unread && state_->closed) {
        core_->cut_linger(*state_);
        core_->poke();
      }
      return;
    }
  }
  end_reads();
  if (then) then();
}

void Stream::no_more_readers() {
  std::lock_guard lock(core_->mutex_);
  state_->unread = true;
  if (!state_->closed || !state_->lingering()) return;
  core_->cut_linger(*state_);
  core_->poke();
}

void Stream::drop_received() {
  {
    std::lock_guard lock(core_->mutex_);
    auto& st = *state_;
    st.unkept = true;
    st.inbox.clear();
    st.inbox_used = 0;
    st.partial = std::vector<Piece>();
  }
  state_->recv->shed();
}

void Stream::end_reads() {
  std::lock_guard lock(core_->mutex_);
  state_->reads_ended = true;
  state_->recv->wake();
}

const Head& Stream::request_head() const {
  static const Head none;
  return state_->head_in ? state_->head : none;
}

namespace {

// Under the lock: how a wait for the response head ends now, if it does.
std::optional<Result<Head>> head_outcome(StreamState& st) {
  if (st.head_taken) return fail(base::message("response already taken"));
  if (st.reads_ended) return fail(BaseError::closed());
  if (st.head_in) {
    st.head_taken = true;
    return std::exchange(st.head, Head());
  }
  if (st.failed) return fail(base::message(*st.failed));
  if (st.closed) return fail(base::message(reset_text(st.close_code)));
  return std::nullopt;
}

}  // namespace

io::Task<Result<Head>> Stream::response() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      if (auto outcome = head_outcome(*state_)) co_return std::move(*outcome);
    }
    co_await state_->recv->wait();
  }
}

io::Task<Result<std::optional<Head>>> Stream::response_within(std::chrono::milliseconds limit) {
  // Off the connection's list however the wait ends, abandoned included.
  struct Awaiting {
    Core& core;
    StreamState& st;
    ~Awaiting() {
      std::lock_guard lock(core.mutex_);
      core.answers_.remove(st);
    }
  };
  std::optional<Awaiting> awaiting;
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      auto& st = *state_;
      if (auto outcome = head_outcome(st)) {
        if (!*outcome) co_return fail(std::move(outcome->error()));
        co_return std::optional<Head>(std::move(**outcome));
      }
      if (awaiting && st.timing->late) co_return std::optional<Head>();
      if (!awaiting) {
        // An earlier wait whose limit passed must not end this one.
        st.timed().late = false;
        awaiting.emplace(*core_, st);
        core_->schedule(core_->answers_, st, Clock::now() + limit);
      }
    }
    co_await state_->recv->wait();
  }
}

Result<> Stream::respond(std::vector<Field> head, bool end_stream) {
  std::lock_guard lock(core_->mutex_);
  auto& st = *state_;
  if (st.failed) return fail(base::message(*st.failed));
  if (st.closed) return fail(BaseError::closed());
  st.head_out = std::move(head);
  st.body_open = !end_stream;
  st.out_end = end_stream;
  core_->touch(state_);
  return {};
}

std::size_t Stream::capacity() const {
  std::lock_guard lock(core_->mutex_);
  const auto& st = *state_;
  if (st.closed || st.out_end) return 0;
  return core_->room(st);
}

io::Task<Result<std::size_t>> Stream::wait_capacity() {
  // The driver wakes only as many waiting writers as a round takes: one it
  // woke that leaves without room (failed, closed, abandoned) hands its turn
  // on with a round of the driver, and one still waiting that is abandoned
  // is no longer counted on.
  struct Turn {
    Core& core;
    StreamState& st;
    bool waited = false;
    ~Turn() {
      if (!waited) return;
      std::lock_guard lock(core.mutex_);
      if (!std::exchange(st.send_waiting, false)) core.poke();
    }
  } turn{*core_, *state_};
  io::WakerPtr waker;
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      auto& st = *state_;
      if (st.failed) co_return fail(base::message(*st.failed));
      if (st.closed && st.close_code != NGHTTP2_NO_ERROR) co_return fail(base::message(reset_text(st.close_code)));
      if (st.closed || st.out_end) co_return fail(BaseError::closed());
      if (const std::size_t room = core_->room(st); room > 0) {
        turn.waited = false;
        co_return room;
      }
      st.send_waiting = true;
      turn.waited = true;
      if (!st.send) st.send = io::make_waker();
      waker = st.send;
    }
    co_await waker->wait();
  }
}

namespace {

// Under the lock: whether the body takes more, or why not.
Result<> body_open(const StreamState& st) {
  if (st.failed) return fail(base::message(*st.failed));
  if (st.closed && st.close_code != NGHTTP2_NO_ERROR) return fail(base::message(reset_text(st.close_code)));
  if (st.closed || st.out_end || !st.body_open) return fail(BaseError::closed());
  return {};
}

}  // namespace

Result<> Stream::send_data(base::ConstByteSpan bytes, bool end_stream) {
  const std::array<base::ConstByteSpan, 1> parts{bytes};
  return send_parts(parts, end_stream);
}

Result<> Stream::send_parts(std::span<const base::ConstByteSpan> parts, bool end_stream) {
  std::lock_guard lock(core_->mutex_);
  auto& st = *state_;
  if (auto open = body_open(st); !open) return fail(open.error());
  queue_body(parts, end_stream);
  return {};
}

bool Stream::try_send_parts(std::span<const base::ConstByteSpan> parts, bool end_stream) {
  std::size_t len = 0;
  for (base::ConstByteSpan part : parts) len += part.size();
  // Left to lend_parts(), which does not copy it.
  if (core_->lends(parts)) return false;
  std::lock_guard lock(core_->mutex_);
  auto& st = *state_;
  if (st.failed || st.closed || st.out_end || !st.body_open || len == 0 || core_->room(st) < len) return false;
  queue_body(parts, end_stream);
  return true;
}

io::Task<Result<>> Stream::lend_parts(std::span<const base::ConstByteSpan> parts, bool end_stream) {
  // However the wait ends, the writer's memory is let go under the lock:
  // what is not yet framed is copied, and what was framed is out already.
  struct Lend {
    std::shared_ptr<Core> core;  // set while bytes are lent
    std::shared_ptr<StreamState> state;
    ~Lend() {
      if (!core) return;
      std::lock_guard lock(core->mutex_);
      if (std::exchange(state->lending, StreamState::Lending::None) == StreamState::Lending::Turn) core->poke();
      if (state->closed) {
        state->out_len -= state->lent_out.size();
        state->lent_out = {};
      }
      state->unlend();
    }
  } lend;
  io::WakerPtr waker;
  {
    std::lock_guard lock(core_->mutex_);
    auto& st = *state_;
    if (auto open = body_open(st); !open) co_return fail(open.error());
    if (!core_->lends(parts)) {
      queue_body(parts, end_stream);
      co_return Result<>{};
    }
    const base::ConstByteSpan last = parts.back();
    const auto copied = parts.first(parts.size() - 1);
    for (base::ConstByteSpan part : copied) core_->round_queued_ += part.size();
    st.queue(copied);
    st.unlend();
    core_->round_queued_ += last.size();
    st.lent_out = last;
    st.out_len += last.size();
    st.lending = StreamState::Lending::Lent;
    st.out_end = end_stream;
    st.resume = true;
    core_->touch(state_);
    lend.core = core_;
    lend.state = state_;
    if (!st.send) st.send = io::make_waker();
    waker = st.send;
  }
  for (;;) {
    co_await waker->wait();
    std::lock_guard lock(core_->mutex_);
    auto& st = *state_;
    if (st.lending != StreamState::Lending::Lent) {
      lend.core.reset();
      // The round's room was this writer's: another round gives it to the
      // next writer unless this one takes it first.
      if (std::exchange(st.lending, StreamState::Lending::None) == StreamState::Lending::Turn) core_->poke();
      co_return Result<>{};
    }
    if (st.failed) co_return fail(base::message(*st.failed));
    if (st.closed && st.close_code != NGHTTP2_NO_ERROR) co_return fail(base::message(reset_text(st.close_code)));
    if (st.closed) co_return fail(BaseError::closed());
  }
}

Result<bool> Stream::send_buffers(std::span<base::Buffer> bufs, bool end_stream) {
  std::lock_guard lock(core_->mutex_);
  auto& st = *state_;
  if (auto open = body_open(st); !open) return fail(open.error());
  if (core_->room(st) == 0) return false;
  for (base::Buffer& buf : bufs) {
    core_->round_queued_ += buf.len();
    st.queue(std::move(buf));
  }
  st.out_end = end_stream;
  st.resume = true;
  core_->touch(state_);
  return true;
}

void Stream::queue_body(std::span<const base::ConstByteSpan> parts, bool end_stream) {
  auto& st = *state_;
  for (base::ConstByteSpan part : parts) core_->round_queued_ += part.size();
  st.queue(parts);
  st.out_end = end_stream;
  st.resume = true;
  core_->touch(state_);
}

io::Task<Result<std::optional<Chunk>>> Stream::next_chunk() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      auto& st = *state_;
      if (st.reads_ended) co_return fail(BaseError::closed());
      if (!st.inbox.empty()) {
        // The rest of the front frame, its pieces joined.
        Chunk c;
        for (bool end = false; !end;) {
          Piece& piece = st.inbox.front();
          const std::size_t from = std::exchange(st.inbox_used, 0);
          c.insert(c.end(), piece.data + from, piece.data + piece.len);
          end = piece.frame_end;
          st.inbox.pop_front();
        }
        co_return std::optional<Chunk>(std::move(c));
      }
      if (st.in_ended) co_return std::optional<Chunk>();
      if (st.failed) co_return fail(base::message(*st.failed));
      if (st.closed) {
        if (st.close_code == NGHTTP2_NO_ERROR) co_return std::optional<Chunk>();
        co_return fail(base::message(reset_text(st.close_code)));
      }
    }
    co_await state_->recv->wait();
  }
}

namespace {

// Under the lock: whether a reader would not wait.
bool readable(const StreamState& st) {
  return !st.inbox.empty() || st.in_ended || st.failed || st.closed || st.reads_ended || (st.head_in && !st.head_taken);
}

// A parked readiness wait: registered on the stream's receive waker while
// it waits, and looked at again on the waiter's executor after each
// wake-up. The waiting task's abort, emitted there too, marks it and wakes
// the waker, so the wait ends Canceled at the look that follows.
struct ParkedRead {
  std::shared_ptr<Core> core;
  std::shared_ptr<StreamState> state;
  asio::any_io_executor waiter;
  io::ParkedReadable::Done done;
  asio::cancellation_slot slot;
  bool aborted = false;

  ParkedRead(std::shared_ptr<Core> c, std::shared_ptr<StreamState> s, const asio::any_io_executor& w,
             io::ParkedReadable::Done d)
      : core(std::move(c)), state(std::move(s)), waiter(w), done(std::move(d)) {}
  ParkedRead(const ParkedRead&) = delete;
  ParkedRead& operator=(const ParkedRead&) = delete;
  ~ParkedRead() { release_slot(); }

  void release_slot() {
    if (slot.is_connected()) slot.clear();
    slot = asio::cancellation_slot();
  }

  // On the waiter's executor: ends the wait, or parks it again.
  static void look(std::unique_ptr<ParkedRead> self) {
    bool ready = self->aborted;
    if (!ready) {
      std::lock_guard lock(self->core->mutex_);
      ready = readable(*self->state);
    }
    if (ready) return finish(std::move(self));
    park(std::move(self));
  }

  // A wake-up, or a permit found here, brings the record back through the
  // waiter's executor.
  static void park(std::unique_ptr<ParkedRead> self) {
    io::Waker& recv = *self->state->recv;
    recv.park([self = std::move(self)](boost::system::error_code) mutable {
      const asio::any_io_executor ex = self->waiter;
      asio::post(ex, [self = std::move(self)]() mutable { look(std::move(self)); });
    });
  }

  static void finish(std::unique_ptr<ParkedRead> self) {
    self->release_slot();
    Result<> r;
    if (self->aborted) r = fail(BaseError::canceled());
    io::ParkedReadable::Done done = std::move(self->done);
    self.reset();
    std::move(done)(std::move(r));
  }
};

}  // namespace

io::Task<Result<>> Stream::wait_readable() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      if (readable(*state_)) co_return Result<>{};
    }
    co_await state_->recv->wait();
  }
}

const asio::any_io_executor& Stream::executor() const { return core_->ex_; }

std::optional<base::SocketAddr> Stream::local_addr() const { return core_->local_; }

std::optional<base::SocketAddr> Stream::remote_addr() const { return core_->remote_; }

bool Stream::readable_now() const {
  std::lock_guard lock(core_->mutex_);
  return readable(*state_);
}

void Stream::async_wait_readable(const asio::any_io_executor& waiter, Done done) {
  auto parked = std::make_unique<ParkedRead>(core_, state_, waiter, std::move(done));
  parked->slot = asio::get_associated_cancellation_slot(parked->done);
  if (parked->slot.is_connected()) {
    // Emitted on the waiter's executor, where the record is looked at, and
    // released before the record goes: a plain pointer will do.
    parked->slot.assign([p = parked.get()](asio::cancellation_type) {
      p->aborted = true;
      p->state->recv->wake();
    });
  }
  bool ready = false;
  {
    std::lock_guard lock(core_->mutex_);
    ready = readable(*state_);
  }
  if (!ready) return ParkedRead::park(std::move(parked));
  // Never from inside this call: through the waiter's executor.
  asio::post(waiter, [parked = std::move(parked)]() mutable { ParkedRead::finish(std::move(parked)); });
}

void Stream::release(std::size_t n) {
  std::lock_guard lock(core_->mutex_);
  auto& st = *state_;
  n = std::min(n, st.held);
  st.held -= n;
  core_->give_back(state_, n);
}

io::Task<Result<std::size_t>> Stream::read_body(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  // However the read leaves, the lent buffer goes back first (it holds the
  // books, so even a frame torn down with its executor lets go of it). A
  // read abandoned with bytes in it keeps them, ahead of what came after.
  struct Lending {
    base::ByteSpan out;
    std::shared_ptr<Core> core;  // set while `out` is lent
    std::shared_ptr<StreamState> state;
    ~Lending() {
      if (!core) return;
      std::lock_guard lock(core->mutex_);
      state->lent = {};
      const std::size_t n = std::exchange(state->lent_filled, 0);
      if (n > 0 && std::uncaught_exceptions() > 0) {
        auto kept = std::make_shared<Chunk>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        const std::uint8_t* at = kept->data();
        state->inbox.push_front(Piece{std::move(kept), at, n, true, PooledChunk()});
      }
    }
  } lending{out, nullptr, nullptr};
  const auto took = [this](StreamState& st, std::size_t n) {
    const std::size_t k = std::min(n, st.held);
    st.held -= k;
    core_->give_back(state_, k);
    return n;
  };
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      auto& st = *state_;
      const std::size_t filled = std::exchange(st.lent_filled, 0);
      st.lent = {};
      lending.core.reset();
      lending.state.reset();
      if (st.reads_ended) co_return fail(BaseError::closed());
      if (filled > 0) co_return took(st, filled);
      if (!st.inbox.empty()) {
        std::size_t n = 0;
        while (n < out.size() && !st.inbox.empty()) {
          Piece& front = st.inbox.front();
          const std::size_t k = std::min(out.size() - n, front.len - st.inbox_used);
          std::memcpy(out.data() + n, front.data + st.inbox_used, k);
          n += k;
          st.inbox_used += k;
          if (st.inbox_used == front.len) {
            st.inbox.pop_front();
            st.inbox_used = 0;
          }
        }
        co_return took(st, n);
      }
      if (st.in_ended) co_return std::size_t{0};
      if (st.failed) co_return fail(base::message(*st.failed));
      if (st.closed) {
        if (st.close_code == NGHTTP2_NO_ERROR) co_return std::size_t{0};
        co_return fail(base::message(reset_text(st.close_code)));
      }
      st.lent = out;
      lending.core = core_;
      lending.state = state_;
    }
    co_await state_->recv->wait();
  }
}

void Stream::reset(std::uint32_t code) {
  std::lock_guard lock(core_->mutex_);
  if (state_->closed) return;
  state_->reset_wanted = code;
  core_->touch(state_);
}

// --- Connection -----------------------------------------------------------

io::Task<Result<std::unique_ptr<Connection>>> Connection::handshake(Role role, io::StreamConnPtr stream,
                                                                    Settings settings) {
  const auto local = stream->local_addr();
  const auto remote = stream->remote_addr();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(role, std::move(stream), settings, ex);
  core->local_ = local;
  core->remote_ = remote;
  asio::co_spawn(core->ex_, Core::drive(core), asio::detached);
  auto conn = std::make_unique<Connection>(core);
  for (;;) {
    {
      std::lock_guard lock(core->mutex_);
      if (core->started_ && core->failed_) co_return fail(base::message(*core->failed_));
      if (core->started_) break;
    }
    co_await core->state_wake_->wait();
  }
  co_return std::move(conn);
}

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() { close(); }

std::optional<base::SocketAddr> Connection::local_addr() const { return core_->local_; }

std::optional<base::SocketAddr> Connection::remote_addr() const { return core_->remote_; }

Result<StreamPtr> Connection::request(std::vector<Field> head, bool end_stream) {
  auto opened = open_request(std::move(head), {}, end_stream);
  if (!opened) return fail(opened.error());
  return std::move(opened->stream);
}

Result<Opened> Connection::open_request(std::vector<Field> head, base::ConstByteSpan body, bool end_stream) {
  std::lock_guard lock(core_->mutex_);
  if (core_->failed_) return fail(base::message(*core_->failed_));
  if (core_->goaway_received_ || core_->goaway_wanted_ || core_->close_wanted_)
    return fail(base::message("connection is going away"));
  auto st = std::make_shared<StreamState>();
  st->head_out = std::move(head);
  st->body_open = !end_stream || !body.empty();
  // A body may be queued before the head goes out, so that both leave in
  // one round of the driver.
  if (st->body_open) st->send_window = core_->fresh_window_;
  const std::size_t queued = std::min(body.size(), st->room());
  const std::array<base::ConstByteSpan, 1> first{body.first(queued)};
  st->queue(first);
  st->out_end = end_stream && queued == body.size();
  core_->to_submit_.push_back(st);
  core_->poke();
  return Opened{std::make_unique<Stream>(core_, std::move(st)), queued};
}

io::Task<Result<StreamPtr>> Connection::accept() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      if (!core_->accepted_.empty()) {
        auto st = std::move(core_->accepted_.front());
        core_->accepted_.pop_front();
        co_return std::make_unique<Stream>(core_, std::move(st));
      }
      if (core_->failed_ || core_->goaway_wanted_) co_return fail(BaseError::eof());
    }
    co_await core_->accept_wake_->wait();
  }
}

io::Task<Result<>> Connection::ping() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(core_->mutex_);
    ticket = ++core_->pings_wanted_;
    core_->poke();
  }
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      if (core_->pongs_ >= ticket) co_return Result<>{};
      if (core_->failed_) co_return fail(base::message(*core_->failed_));
    }
    co_await core_->pong_wake_->wait();
  }
}

void Connection::goaway(std::uint32_t code) {
  std::lock_guard lock(core_->mutex_);
  if (!core_->goaway_wanted_) core_->goaway_wanted_ = code;
  core_->poke();
  core_->accept_wake_->wake();
}

void Connection::close() {
  std::lock_guard lock(core_->mutex_);
  core_->close_wanted_ = true;
  core_->poke();
}

bool Connection::usable() const {
  std::lock_guard lock(core_->mutex_);
  return !core_->failed_ && !core_->close_wanted_ && !core_->goaway_received_ && !core_->goaway_wanted_;
}

bool Connection::ended() const {
  std::lock_guard lock(core_->mutex_);
  return core_->ended_;
}

io::Task<std::string> Connection::finished() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex_);
      if (core_->ended_) co_return core_->failed_.value_or("");
    }
    co_await core_->state_wake_->wait();
  }
}

std::size_t Connection::open_streams() const {
  std::lock_guard lock(core_->mutex_);
  return core_->live_.size() + core_->to_submit_.size();
}

}  // namespace vexa::h2

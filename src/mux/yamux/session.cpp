#include "mux/yamux/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "io/queue.hpp"
#include "io/slim_fifo.hpp"
#include "io/semaphore.hpp"
#include "io/waker.hpp"
#include "io/with_timeout.hpp"
#include "mux/carrier_reader.hpp"
#include "mux/frame_writer.hpp"
#include "mux/lent_buffer.hpp"
#include "mux/singmux_stream.hpp"
#include "mux/stream_base.hpp"
#include "proto/singmux/codec.hpp"
#include "proto/yamux/frame.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux::yamux {

namespace asio = io::asio;
namespace frame = proto::yamux;
namespace flag = frame::flag;
using frame::Type;

namespace {

constexpr std::size_t kFrameQueue = 64;
constexpr std::size_t kControlQueue = 32;
constexpr std::size_t kAcceptBacklog = 256;
constexpr std::size_t kOpenPermits = 256;
constexpr std::uint32_t kMaxInbound = 1000;
constexpr std::uint32_t kMaxWindow = 16 * 1024 * 1024;
// Growth of all of a session's receive windows together.
constexpr std::uint64_t kMaxGrowth = 32 * 1024 * 1024;
constexpr std::uint32_t kIdLimit = 0xFFFFFFFEu;

enum class Side : std::uint8_t { Open, Fin, Reset };
enum class State : std::uint8_t { SynSent, SynReceived, Established, Reset };

OutFrame header_frame(Type type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return OutFrame(frame::encode_header({type, flags, id, length}));
}

struct StreamState : LendsToReader<StreamState> {
  StreamState(std::uint32_t stream_id, State s, bool ack, std::chrono::nanoseconds now)
      : id(stream_id), state(s), waits_ack(ack), epoch(now) {}

  const std::uint32_t id;
  std::mutex mutex;
  State state;
  bool waits_ack;
  std::chrono::nanoseconds epoch;
  // Each read advances the front one.
  io::SlimFifo<base::Buffer> chunks;
  // A waiting reader's buffer: filled straight from the carrier, but only
  // while nothing is queued ahead of it.
  LentBuffer lent;
  // What an abandoned read had been handed: read before the queued bytes.
  base::Buffer kept;
  std::uint32_t recv_window = frame::kInitialWindow;
  // Bytes that have arrived, or are on their way in a frame being read,
  // and that no read has returned yet: they still hold the window.
  std::uint32_t buffered = 0;
  std::uint32_t window_size = frame::kInitialWindow;
  bool closed = false;
  Side read_side = Side::Open;
  Side write_side = Side::Open;
  std::atomic<std::uint32_t> send_window{frame::kInitialWindow};
  io::WakerPtr readers = io::make_waker();
  io::WakerPtr writers = io::make_waker();

  void wake_reader() { readers->wake(); }
};

}  // namespace

struct YamuxSession::Shared : std::enable_shared_from_this<Shared> {
  Shared(io::StreamConnPtr c, const asio::any_io_executor& executor, io::RuntimePtr rt, YamuxConfig cfg, bool is_client)
      : carrier(std::move(c)),
        addrs(CarrierAddrs::of(*carrier)),
        ex(executor),
        runtime(std::move(rt)),
        config(cfg),
        client(is_client),
        frames(executor, kFrameQueue),
        control(executor, kControlQueue),
        incoming(executor, kAcceptBacklog),
        open_permits(executor, kOpenPermits),
        next_id(is_client ? 1 : 2),
        watchdog(executor) {
    frames.write_direct_to(carrier->kernel_stream());
  }

  io::StreamConnPtr carrier;
  CarrierAddrs addrs;
  asio::any_io_executor ex;
  io::RuntimePtr runtime;
  YamuxConfig config;
  bool client;

  std::mutex table_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint32_t inbound = 0;  // under table_mutex
  std::uint64_t growth = 0;   // under table_mutex

  FrameQueue frames;
  FrameQueue control;
  // Peer-opened streams waiting for accept, with their state.
  struct Pending {
    io::StreamConnPtr stream;
    std::shared_ptr<StreamState> state;
  };
  io::Queue<Pending> incoming;
  io::Semaphore open_permits;

  std::mutex ids_mutex;
  std::uint32_t next_id;
  bool ids_exhausted = false;

  std::mutex ping_mutex;
  std::optional<std::pair<std::chrono::nanoseconds, std::uint32_t>> outstanding;
  std::uint32_t ping_counter = 0;
  io::WakerPtr pong = io::make_waker();
  std::atomic<std::uint64_t> rtt_ns{0};

  // Window updates gathered in the scheduler round under way (see grant).
  std::mutex grants_mutex;
  bool grant_round = false;
  std::vector<frame::HeaderBytes> grants;
  std::vector<frame::HeaderBytes> grants_out;  // by end_grant_round only

  io::WakerPtr stop = io::make_waker();
  std::atomic<bool> closed{false};
  io::TaskHandle reader, writer, keepalive;

  // The carrier write under way, if any, and when it began. A timer runs
  // only while writes go on: racing each write against a timer of its own
  // would cost more than the write. Used on the session's strand only.
  bool writing = false;
  std::chrono::steady_clock::time_point write_began;
  bool watch_armed = false;
  asio::steady_timer watchdog;

  bool peer_opened(std::uint32_t id) const { return (id % 2 == 1) != client; }

  // Takes the stream out of the table; its unread data goes too unless
  // `keep_data` (a reset stream's handles still read what arrived).
  void remove_stream(std::uint32_t id, bool keep_data = false) {
    std::shared_ptr<StreamState> s;
    {
      std::lock_guard lock(table_mutex);
      auto it = streams.find(id);
      if (it == streams.end()) return;
      s = std::move(it->second);
      streams.erase(it);
      if (peer_opened(id) && inbound > 0) --inbound;
      growth -= std::min<std::uint64_t>(growth, s->window_size - frame::kInitialWindow);
    }
    bool permit = false;
    {
      std::lock_guard lock(s->mutex);
      permit = std::exchange(s->waits_ack, false);
      if (!keep_data) {
        s->chunks.clear();
        s->kept = base::Buffer();
        s->buffered = 0;
      }
    }
    if (permit) open_permits.release();
  }

  // Room for `extra` more bytes of window growth in the session: taken
  // when there is.
  bool take_growth(std::uint32_t extra) {
    std::lock_guard lock(table_mutex);
    if (growth + extra > kMaxGrowth) return false;
    growth += extra;
    return true;
  }

  // A window update: straight into the carrier when it is the first of a
  // scheduler round (a stream busy alone never waits for its credit);
  // those that other streams' reads add in the same round go out together
  // at its end, in one write.
  void grant(std::uint32_t id, std::uint32_t credit) {
    const auto head = frame::encode_header({Type::WindowUpdate, 0, id, credit});
    {
      std::lock_guard lock(grants_mutex);
      if (grant_round) {
        grants.push_back(head);
        return;
      }
      grant_round = true;
    }
    send_grants(std::span(&head, 1));
    asio::post(ex, [self = shared_from_this()] { self->end_grant_round(); });
  }

  // The round's gathered updates go out; while there were any, the next
  // round gathers too.
  void end_grant_round() {
    {
      std::lock_guard lock(grants_mutex);
      if (grants.empty()) {
        grant_round = false;
        return;
      }
      std::swap(grants, grants_out);
    }
    send_grants(grants_out);
    grants_out.clear();
    asio::post(ex, [self = shared_from_this()] { self->end_grant_round(); });
  }

  // Into the carrier at once when nothing is queued, else beside the pings,
  // not behind this side's queued data: the peer may be waiting for them
  // with nothing else to send.
  void send_grants(std::span<const frame::HeaderBytes> heads) {
    if (closed.load()) return;
    std::array<base::ConstByteSpan, 16> parts;
    while (!heads.empty()) {
      const std::size_t n = std::min(heads.size(), parts.size());
      for (std::size_t i = 0; i < n; ++i) parts[i] = heads[i];
      switch (frames.write_now(std::span(parts).first(n))) {
        case FrameQueue::Direct::kWritten:
          break;
        case FrameQueue::Direct::kFailed:
          shutdown();
          return;
        case FrameQueue::Direct::kQueue:
          for (std::size_t i = 0; i < n; ++i) queue_soon(control, OutFrame(heads[i]), ex, shared_from_this());
          break;
      }
      heads = heads.subspan(n);
    }
  }

  void queue_control(OutFrame f) {
    if (!closed.load()) queue_soon(frames, std::move(f), ex, shared_from_this());
  }

  void shutdown() {
    if (closed.exchange(true)) return;
    stop->wake();
    pong->wake();
    open_permits.close();
    {
      std::lock_guard lock(table_mutex);
      for (auto& [id, s] : streams) {
        s->readers->wake();
        s->writers->wake();
      }
    }
    frames.close();
    control.close();
  }

  void begin_write();
  void end_write() { writing = false; }
  void arm_watchdog(std::chrono::steady_clock::time_point at);

  io::Task<> read_loop();
  io::Task<> write_loop();
  io::Task<> keepalive_loop();
  io::Task<> answered(std::uint32_t number);
};

namespace {

class YamuxStream final : public MuxStream, public io::CloseWrite {
 public:
  YamuxStream(std::shared_ptr<YamuxSession::Shared> shared, std::shared_ptr<StreamState> state)
      : MuxStream(shared->addrs), shared_(std::move(shared)), s_(std::move(state)) {}
  ~YamuxStream() override { (void)close(); }

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    // However this read leaves (an abort unwinds it), the lent buffer goes
    // back first; bytes it was handed stay for the next read.
    struct Withdraw {
      YamuxStream& self;
      base::ByteSpan out;
      ~Withdraw() { self.keep_withdrawn(out); }
    } on_leave{*this, out};
    for (;;) {
      std::optional<std::uint32_t> grant;
      std::size_t n = 0;
      {
        std::lock_guard lock(s_->mutex);
        n = s_->lent.withdraw();
        if (n == 0) n = copy_out(s_->kept, out);
        if (n == 0 && !s_->chunks.empty()) {
          base::Buffer& front = s_->chunks.front();
          n = copy_out(front, out);
          if (front.empty()) s_->chunks.pop_front();
        }
        if (n > 0) {
          s_->buffered -= static_cast<std::uint32_t>(n);
          grant = window_update();
        } else if (s_->read_side == Side::Fin) {
          co_return std::size_t{0};
        } else if (s_->read_side == Side::Reset) {
          co_return base::fail(base::BaseError::closed());
        } else {
          s_->lent.lend(out);
        }
      }
      if (n > 0) {
        // Nothing here waits: a read abandoned after taking its bytes
        // would lose them, and the peer the credit.
        if (grant) shared_->grant(s_->id, *grant);
        co_return n;
      }
      if (shared_->closed.load()) co_return std::size_t{0};
      co_await s_->readers->wait();
    }
  }

  // Up to two frames at a time, as the send window allows
  // (send_data_frames).
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    std::size_t done = 0;
    while (done < in.size()) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->write_side != Side::Open) co_return base::fail(base::BaseError::closed());
      }
      if (shared_->closed.load()) co_return base::fail(base::BaseError::closed());
      std::uint32_t w = s_->send_window.load();
      if (w == 0) {
        co_await s_->writers->wait();
        continue;
      }
      const std::size_t allowed = std::min<std::size_t>(in.size() - done, w);
      const std::size_t k1 = std::min(allowed, frame::kMaxSendPayload);
      const std::size_t k2 = std::min(allowed - k1, frame::kMaxSendPayload);
      if (!s_->send_window.compare_exchange_weak(w, w - static_cast<std::uint32_t>(k1 + k2))) continue;
      const auto first = in.subspan(done, k1);
      const auto second = in.subspan(done + k1, k2);
      done += k1 + k2;
      const auto sent =
          co_await send_data_frames(shared_->frames, data_head(first.size()), first, data_head(second.size()), second);
      if (sent == DataSent::kFailed) shared_->shutdown();
      if (sent != DataSent::kSent) co_return base::fail(base::BaseError::closed());
    }
    co_await turn_after_write(shared_->frames);
    co_return in.size();
  }

  base::Result<> close() override {
    bool fin = false;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closed) return {};
      s_->closed = true;
      if (s_->read_side == Side::Open) s_->read_side = Side::Reset;
      if (s_->write_side == Side::Open) {
        s_->write_side = Side::Fin;
        fin = true;
      }
    }
    s_->readers->wake();
    s_->writers->wake();
    if (fin) shared_->queue_control(header_frame(Type::WindowUpdate, flag::kFin, s_->id, 0));
    shared_->remove_stream(s_->id);
    return {};
  }

  io::CloseWrite* as_close_write() override { return this; }

  io::Task<base::Result<>> close_write() override {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->write_side != Side::Open) co_return base::Result<>{};
      s_->write_side = Side::Fin;
    }
    auto f = header_frame(Type::WindowUpdate, flag::kFin, s_->id, 0);
    const bool queued = co_await shared_->frames.send(std::move(f));
    if (!queued) co_return base::fail(base::BaseError::closed());
    co_return base::Result<>{};
  }

 private:
  frame::HeaderBytes data_head(std::size_t n) const {
    return frame::encode_header({Type::Data, 0, s_->id, static_cast<std::uint32_t>(n)});
  }

  // A read that leaves with its buffer still lent: bytes handed to it are
  // kept for the next read, still holding the window.
  void keep_withdrawn(base::ConstByteSpan out) {
    std::lock_guard lock(s_->mutex);
    base::Buffer handed = s_->lent.withdraw_copy(out);
    // Only a read with nothing kept and nothing queued lends its buffer.
    if (!s_->closed) s_->kept = std::move(handed);
  }

  // Under the stream's lock, after bytes were taken: the credit to grant,
  // when at least half the window is owed; the window grows while updates
  // follow each other within four round trips.
  std::optional<std::uint32_t> window_update() {
    const std::uint32_t s = s_->window_size;
    const std::uint32_t owed_base = s_->buffered + s_->recv_window;
    if (owed_base >= s) return std::nullopt;
    const std::uint32_t g = s - owed_base;
    if (g < s / 2) return std::nullopt;
    s_->recv_window += g;
    const auto now = shared_->runtime->now();
    const auto t = std::chrono::nanoseconds(shared_->rtt_ns.load());
    const auto e = now > s_->epoch ? now - s_->epoch : std::chrono::nanoseconds(0);
    const std::uint32_t n = std::min<std::uint32_t>(s > kMaxWindow / 2 ? kMaxWindow : 2 * s, kMaxWindow);
    s_->epoch = now;
    if (t.count() == 0 || e >= 4 * t || n <= s || !shared_->take_growth(n - s)) return g;
    s_->window_size = n;
    s_->recv_window = n - s_->buffered;
    return n - s;
  }

  std::shared_ptr<YamuxSession::Shared> shared_;
  std::shared_ptr<StreamState> s_;
};

}  // namespace

io::Task<> YamuxSession::Shared::read_loop() {
  CarrierReader in(*carrier);
  std::array<std::uint8_t, frame::kHeaderLen> head{};
  for (;;) {
    if (closed.load()) break;
    if (!in.take_now(head)) {
      if (!co_await in.read_exact(head)) break;
    }
    const auto h = frame::decode_header(head);
    if (!h || h->type == Type::GoAway) break;
    if (h->type == Type::Ping) {
      if (h->has(flag::kSyn)) {
        (void)control.try_send(header_frame(Type::Ping, flag::kAck, 0, h->length));
      } else {
        std::lock_guard lock(ping_mutex);
        if (outstanding && outstanding->second == h->length) {
          const auto rtt = runtime->now() - outstanding->first;
          outstanding.reset();
          if (rtt.count() > 0) rtt_ns.store(static_cast<std::uint64_t>(rtt.count()));
          pong->wake();
        }
      }
      continue;
    }
    const std::uint32_t id = h->stream_id;
    if (h->has(flag::kSyn)) {
      if (!peer_opened(id)) break;  // both ends would number alike
      bool duplicate = false, refused = false;
      std::shared_ptr<StreamState> fresh;
      {
        std::lock_guard lock(table_mutex);
        if (streams.contains(id)) {
          duplicate = true;
        } else if (inbound >= kMaxInbound) {
          refused = true;
        } else {
          ++inbound;
          fresh = std::make_shared<StreamState>(id, State::SynReceived, false, runtime->now());
          streams.emplace(id, fresh);
        }
      }
      if (duplicate) {
        (void)frames.try_send(header_frame(Type::GoAway, 0, 0, frame::kGoAwayProtocolError));
        break;
      }
      if (fresh) {
        Pending p{std::make_unique<YamuxStream>(shared_from_this(), fresh), fresh};
        if (!incoming.try_send(std::move(p))) refused = true;
      }
      if (refused) {
        remove_stream(id);
        auto rst = header_frame(Type::WindowUpdate, flag::kRst, id, 0);
        const bool queued = co_await frames.send(std::move(rst));
        if (!queued) break;
      }
    }
    std::shared_ptr<StreamState> s;
    {
      std::lock_guard lock(table_mutex);
      if (auto it = streams.find(id); it != streams.end()) s = it->second;
    }
    if (!s) {
      if (h->type == Type::Data && h->length > 0) {
        if (!co_await in.skip(h->length)) break;
      }
      continue;
    }
    bool permit = false, woke_read = false, reset = false;
    {
      std::lock_guard lock(s->mutex);
      if (h->has(flag::kAck) && s->state == State::SynSent) {
        s->state = State::Established;
        permit = std::exchange(s->waits_ack, false);
      }
      if (h->has(flag::kFin) && s->read_side == Side::Open) {
        s->read_side = Side::Fin;
        woke_read = true;
      }
      if (h->has(flag::kRst)) {
        s->state = State::Reset;
        s->read_side = Side::Reset;
        s->write_side = Side::Reset;
        reset = true;
      }
    }
    if (permit) open_permits.release();
    if (woke_read || reset) s->readers->wake();
    if (reset) {
      s->writers->wake();
      remove_stream(id, true);
    }
    if (h->type == Type::WindowUpdate) {
      if (!h->has(flag::kRst)) {
        s->send_window.fetch_add(h->length);
        s->writers->wake();
      }
      continue;
    }
    if (h->length == 0) continue;
    bool too_long = false;
    {
      std::lock_guard lock(s->mutex);
      too_long = h->length > s->recv_window;
      if (!too_long) {
        s->buffered += h->length;
        s->recv_window -= h->length;
      }
    }
    if (too_long) {
      (void)frames.try_send(header_frame(Type::GoAway, 0, 0, frame::kGoAwayProtocolError));
      break;
    }
    auto left = co_await hand_payload(in, *s, h->length);
    if (!left) break;
    // A reader whose buffer this filled comes back for more once it has
    // run: one yield to it, so that the payload goes straight from a
    // kernel carrier into its next buffer instead of being queued and
    // copied again.
    if (*left > 0 && in.reads_direct() && s->reader_filled()) {
      co_await asio::post(ex, asio::use_awaitable);
      left = co_await hand_payload(in, *s, *left);
      if (!left) break;
    }
    if (*left == 0) continue;
    base::Buffer payload = base::Buffer::with_size(*left);
    if (!co_await in.read_payload(payload.free_bytes())) break;
    payload.extend(*left);
    {
      std::lock_guard lock(s->mutex);
      // Closed meanwhile: its bytes are nobody's.
      if (s->closed) continue;
      s->chunks.push_back(std::move(payload));
    }
    s->readers->wake();
  }
  shutdown();
  incoming.close();
}

io::Task<> YamuxSession::Shared::write_loop() {
  FrameBatch batch;
  for (;;) {
    // While the writer sends, streams write no data of their own into the
    // carrier: control frames do not pass through the data queue's count.
    // The rest of a frame a stream's write left half sent can only be the
    // first frame queued, and it goes first.
    frames.hold_direct();
    std::size_t from_frames = 0;
    if (frames.writes_direct()) {
      if (auto f = frames.try_recv()) {
        (void)batch.add(std::move(*f));
        ++from_frames;
      }
    }
    // Control frames go next, into the same gathered write as the data
    // queued behind them.
    for (bool room = true; room;) {
      auto f = control.try_recv();
      if (!f) {
        f = frames.try_recv();
        if (f) ++from_frames;
      }
      if (!f) break;
      room = batch.add(std::move(*f));
    }
    if (batch.empty()) {
      frames.written(1);
      if (control.is_closed() && frames.is_closed()) break;
      (void)co_await io::wait_either(control.arrivals(), frames.arrivals());
      continue;
    }
    begin_write();
    const auto written = co_await batch.write_to(*carrier);
    end_write();
    frames.written(from_frames + 1);
    if (!written) {
      shutdown();
      co_return;
    }
  }
  frames.end_direct();
  if (auto* half = carrier->as_close_write()) (void)co_await half->close_write();
}

void YamuxSession::Shared::begin_write() {
  writing = true;
  write_began = std::chrono::steady_clock::now();
  if (!watch_armed) arm_watchdog(write_began + config.write_timeout);
}

// At `at`, a write that began a write timeout ago and goes on is abandoned,
// which ends the session; a later one gets its own deadline; with none
// under way the timer rests until the next write.
void YamuxSession::Shared::arm_watchdog(std::chrono::steady_clock::time_point at) {
  watch_armed = true;
  watchdog.expires_at(at);
  watchdog.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watch_armed = false;
    if (ec || self->closed.load() || !self->writing) return;
    const auto deadline = self->write_began + self->config.write_timeout;
    if (std::chrono::steady_clock::now() < deadline) {
      self->arm_watchdog(deadline);
      return;
    }
    self->shutdown();
    self->writer.abort();
  });
}

// Until ping `number` is answered or the session closes. The pong waker may
// hold a wake-up left from an earlier answer, so it is no answer by itself.
io::Task<> YamuxSession::Shared::answered(std::uint32_t number) {
  for (;;) {
    {
      std::lock_guard lock(ping_mutex);
      if (!outstanding || outstanding->second != number) co_return;
    }
    if (closed.load()) co_return;
    (void)co_await io::wait_either(*pong, *stop);
  }
}

io::Task<> YamuxSession::Shared::keepalive_loop() {
  for (;;) {
    if (closed.load()) break;
    std::uint32_t number = 0;
    bool sent = false;
    {
      std::lock_guard lock(ping_mutex);
      number = ping_counter++;
      if (!outstanding) {
        outstanding = {runtime->now(), number};
        sent = true;
      }
    }
    if (sent) {
      (void)control.try_send(header_frame(Type::Ping, flag::kSyn, 0, number));
      (void)co_await io::with_timeout(answered(number), config.ping_timeout, *runtime);
      std::lock_guard lock(ping_mutex);
      if (outstanding && outstanding->second == number) outstanding.reset();
    }
    // The wait above may have taken the stop signal's wake-up.
    if (closed.load()) break;
    const bool stopped = co_await io::with_timeout(stop->wait(), config.ping_interval, *runtime);
    if (stopped) break;
  }
}

std::shared_ptr<YamuxSession> YamuxSession::start(io::StreamConnPtr carrier, const asio::any_io_executor& ex,
                                                  io::RuntimePtr runtime, YamuxConfig config, bool client) {
  auto shared = std::make_shared<Shared>(std::move(carrier), ex, std::move(runtime), config, client);
  spawn_loops(shared, ex);
  return std::make_shared<YamuxSession>(std::move(shared));
}

YamuxSession::~YamuxSession() {
  close();
  while (shared_->incoming.try_recv()) {
  }
}

io::Task<base::Result<io::StreamConnPtr>> YamuxSession::open_plain() {
  // A free permit is taken at once: racing each open against a timer
  // would cost it a timer and two more tasks.
  if (!shared_->open_permits.try_acquire()) {
    auto permit =
        co_await io::with_timeout(shared_->open_permits.acquire(), shared_->config.open_timeout, *shared_->runtime);
    if (!permit) co_return base::fail(base::BaseError::timeout());
    if (!*permit) co_return base::fail(base::BaseError::closed());
  }
  if (shared_->closed.load()) {
    shared_->open_permits.release();
    co_return base::fail(base::BaseError::closed());
  }
  std::uint32_t id = 0;
  {
    std::lock_guard lock(shared_->ids_mutex);
    if (shared_->ids_exhausted) {
      shared_->open_permits.release();
      co_return base::fail(base::BaseError::message("yamux: stream id exhausted (GoAway)"));
    }
    if (shared_->next_id >= kIdLimit) {
      shared_->ids_exhausted = true;
      shared_->open_permits.close();
      co_return base::fail(base::BaseError::message("yamux: stream id overflow (GoAway)"));
    }
    id = shared_->next_id;
    shared_->next_id += 2;
  }
  auto state = std::make_shared<StreamState>(id, State::SynSent, true, shared_->runtime->now());
  {
    std::lock_guard lock(shared_->table_mutex);
    shared_->streams.insert_or_assign(id, state);
  }
  io::StreamConnPtr stream = std::make_unique<YamuxStream>(shared_, state);
  auto syn = header_frame(Type::WindowUpdate, flag::kSyn, id, 0);
  const bool queued = co_await shared_->frames.send(std::move(syn));
  if (!queued) co_return base::fail(base::BaseError::closed());
  co_return stream;
}

io::Task<std::optional<io::StreamConnPtr>> YamuxSession::accept() {
  auto pending = co_await shared_->incoming.recv();
  if (!pending) co_return std::nullopt;
  {
    std::lock_guard lock(pending->state->mutex);
    if (pending->state->state == State::SynReceived) pending->state->state = State::Established;
  }
  auto ack = header_frame(Type::WindowUpdate, flag::kAck, pending->state->id, 0);
  (void)co_await shared_->frames.send(std::move(ack));
  co_return std::move(pending->stream);
}

bool YamuxSession::is_closed() const { return shared_->closed.load(); }

void YamuxSession::close() {
  shared_->shutdown();
  shared_->incoming.close();
  shared_->reader.abort();
}

std::chrono::nanoseconds YamuxSession::rtt() const { return std::chrono::nanoseconds(shared_->rtt_ns.load()); }

}  // namespace vexa::mux::yamux

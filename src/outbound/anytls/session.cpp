#include "outbound/anytls/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/waker.hpp"
#include "mux/frame_writer.hpp"
#include "mux/stream_base.hpp"
#include "net/fair_lock.hpp"
#include "proto/anytls/packet_writer.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::anytls {

namespace asio = io::asio;
namespace wire = proto::anytls;
using base::BaseError;
using base::Bytes;
using base::ConstByteSpan;
using wire::FrameCommand;

namespace {

constexpr std::size_t kUnreadLimit = 256 * 1024;
constexpr auto kSynAckWait = std::chrono::seconds(3);

// Why a stream ended: the peer's Fin, a local or session close, or the
// server's refusal text.
struct Ended {
  enum class Kind : std::uint8_t { PeerFinished, Closed, Message };
  Kind kind = Kind::Closed;
  std::string text;

  BaseError error() const {
    switch (kind) {
      case Kind::PeerFinished: return BaseError::eof();
      case Kind::Message: return BaseError::message(text);
      case Kind::Closed: break;
    }
    return BaseError::closed();
  }
};

struct StreamState {
  std::mutex mutex;
  // Not a deque: an empty one still holds a block of over half a KiB, and
  // most streams spend their lives idle with nothing queued.
  std::list<Bytes> queue;
  std::size_t offset = 0;  // read position inside the front payload
  std::size_t unread = 0;
  std::optional<Ended> reason;
  // A reader that reads where the carrier is read takes a Push payload
  // found with nothing queued straight from the carrier into its own
  // buffer, sparing a copy through the queue: `direct` bytes of it are
  // still on the carrier, and the receive loop waits (on `drained`) until
  // they have been taken. `direct_busy` while such a read is under way,
  // when nobody else may touch the carrier.
  std::size_t direct = 0;
  bool direct_busy = false;
  std::size_t direct_taken = 0;  // of them, in the busy reader's buffer
  bool reads_at_home = false;
  io::WakerPtr readable = io::make_waker();
  io::WakerPtr drained = io::make_waker();

  // Sets the reason when none is set yet; true when this call set it.
  bool end(Ended why) {
    {
      std::lock_guard lock(mutex);
      if (reason) return false;
      reason = std::move(why);
    }
    readable->wake();
    drained->wake();
    return true;
  }
};

}  // namespace

struct AnyTlsSession::Shared : std::enable_shared_from_this<Shared> {
  Shared(AnyTlsSession::Parts p, const asio::any_io_executor& executor)
      : conn(std::move(p.conn)),
        addrs(mux::CarrierAddrs::of(*conn)),
        ex(executor),
        runtime(std::move(p.runtime)),
        rand(std::move(p.rand)),
        padding(std::move(p.padding)),
        packets(wire::encode_frame(FrameCommand::Settings, 0, base::text_bytes(p.settings))) {}

  io::StreamConnPtr conn;
  mux::CarrierAddrs addrs;
  asio::any_io_executor ex;
  io::RuntimePtr runtime;
  rt::RuntimeRandPtr rand;
  std::shared_ptr<wire::PaddingHolder> padding;

  std::mutex streams_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  bool streams_closed = false;

  // One word while nobody waits for it: an idle session keeps no queues.
  net::FairLock write_lock;
  std::mutex packets_mutex;
  wire::PacketWriter packets;

  std::atomic<std::uint32_t> next_stream_id{0};
  std::atomic<bool> closed{false};
  std::atomic<std::uint8_t> peer_version{0};

  std::mutex hooks_mutex;
  std::function<void()> close_hook;
  std::function<void()> idle_hook;
  std::optional<io::TaskHandle> watchdog;
  io::TaskHandle receiver;

  std::function<void()> take_idle_hook() {
    std::lock_guard lock(hooks_mutex);
    return std::exchange(idle_hook, {});
  }

  void stop_watchdog() {
    std::optional<io::TaskHandle> w;
    {
      std::lock_guard lock(hooks_mutex);
      w = std::exchange(watchdog, std::nullopt);
    }
    if (w) w->abort();
  }

  void close() {
    if (closed.exchange(true)) return;
    std::function<void()> on_close;
    {
      std::lock_guard lock(hooks_mutex);
      on_close = std::exchange(close_hook, {});
      idle_hook = {};
    }
    if (on_close) on_close();
    stop_watchdog();
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> taken;
    {
      std::lock_guard lock(streams_mutex);
      streams_closed = true;
      taken.swap(streams);
    }
    for (auto& [id, s] : taken) s->end({});
    (void)conn->close();
  }

  std::shared_ptr<StreamState> take_stream(std::uint32_t id) {
    std::lock_guard lock(streams_mutex);
    auto it = streams.find(id);
    if (it == streams.end()) return nullptr;
    auto s = std::move(it->second);
    streams.erase(it);
    return s;
  }

  // Writes one frame's bytes as the next packet; any failure ends the session.
  // The write runs where the receive task reads the carrier: a stream taken
  // from the pool is used from another worker, and the carrier's TLS state
  // (its queue of records to send, which a read may flush) belongs to one
  // thread. There it is one coroutine: every stream write and every stream's
  // opening and closing frame comes this way.
  io::Task<base::Result<>> write_frame(Bytes frame) {
    if (co_await asio::this_coro::executor != ex) {
      co_return co_await asio::co_spawn(ex, write_held(shared_from_this(), std::move(frame)), asio::use_awaitable);
    }
    // Uncontended as a rule (a session carries one stream at a time): taken
    // without the waiting lock's own coroutine then.
    std::optional<net::FairLock::Guard> held = write_lock.try_lock();
    if (!held) held.emplace(co_await write_lock.lock());
    if (closed.load()) co_return base::fail(BaseError::closed());
    std::optional<std::vector<Bytes>> records;
    {
      const auto scheme = padding->get();
      std::lock_guard lock(packets_mutex);
      records = packets.take(std::move(frame), *scheme, *rand);
    }
    if (!records) co_return base::Result<>{};
    for (const Bytes& r : *records) {
      if (r.empty()) continue;
      auto n = co_await conn->write(r);
      base::Result<> ok = n ? base::Result<>{} : base::fail(std::move(n.error()));
      // A carrier that took part of a record (the TLS stream takes it whole)
      // is given the rest.
      if (n && *n < r.size()) ok = co_await stream::write_all(*conn, ConstByteSpan(r).subspan(*n));
      if (!ok) {
        close();
        co_return ok;
      }
    }
    co_return base::Result<>{};
  }
  static io::Task<base::Result<>> write_held(std::shared_ptr<Shared> self, Bytes frame) {
    co_return co_await self->write_frame(std::move(frame));
  }

  // A frame sent from a task of its own, for callers that cannot wait
  // (a stream's close: one per stream). Nobody aborts it or asks about it,
  // so it is started without a handle, and the task's one frame holds the
  // session.
  void send_soon(FrameCommand command, std::uint32_t id) {
    if (closed.load()) return;
    io::spawn_detached_task(ex, send_task(shared_from_this(), command, id));
  }
  static io::Task<> send_task(std::shared_ptr<Shared> self, FrameCommand command, std::uint32_t id) {
    (void)co_await self->write_frame(wire::encode_frame(command, id, {}));
  }

  void end_stream(std::uint32_t id, Ended why, bool send_fin) {
    auto state = take_stream(id);
    if (!state || !state->end(std::move(why))) return;
    if (auto hook = take_idle_hook()) hook();
    if (send_fin) send_soon(FrameCommand::Fin, id);
  }

  static io::Task<> watchdog_task(io::RuntimePtr timer, std::weak_ptr<Shared> weak) {
    co_await timer->sleep(kSynAckWait);
    if (auto self = weak.lock()) self->close();
  }

  void arm_watchdog() {
    stop_watchdog();
    auto task = io::spawn_task(ex, watchdog_task(runtime, weak_from_this()));
    std::lock_guard lock(hooks_mutex);
    if (closed.load()) {
      task.abort();
      return;
    }
    watchdog = std::move(task);
  }

  std::shared_ptr<StreamState> find_stream(std::uint32_t id) {
    std::lock_guard lock(streams_mutex);
    if (auto it = streams.find(id); it != streams.end()) return it->second;
    return nullptr;
  }

  // A Push payload of `length` bytes (not 0) waiting on the carrier: left
  // there for a reader at home when its stream has nothing queued, else
  // read and queued. Fails once the session has closed or the carrier
  // failed.
  io::Task<base::Result<>> take_push(std::uint32_t id, std::size_t length) {
    std::shared_ptr<StreamState> state = find_stream(id);
    bool left = false;
    if (state) {
      std::lock_guard lock(state->mutex);
      if (!state->reason && state->queue.empty() && state->reads_at_home) {
        state->direct = length;
        left = true;
      }
    }
    if (!left) {
      Bytes payload(length);
      if (!co_await stream::read_full(*conn, payload)) co_return base::fail(BaseError::closed());
      co_return co_await deliver(std::move(state), std::move(payload));
    }
    state->readable->wake();
    for (;;) {
      if (closed.load()) co_return base::fail(BaseError::closed());
      {
        std::lock_guard lock(state->mutex);
        if (state->direct == 0) co_return base::Result<>{};
        // A stream that ended with bytes still owed: they are the loop's to
        // skip, once no read of them is under way.
        if (state->reason && !state->direct_busy) {
          length = std::exchange(state->direct, 0);
          break;
        }
      }
      co_await state->drained->wait();
    }
    Bytes skipped(length);
    if (!co_await stream::read_full(*conn, skipped)) co_return base::fail(BaseError::closed());
    co_return base::Result<>{};
  }

  io::Task<base::Result<>> deliver(std::shared_ptr<StreamState> state, Bytes payload) {
    if (!state) co_return base::Result<>{};
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->reason) co_return base::Result<>{};
        if (state->unread < kUnreadLimit) {
          state->unread += payload.size();
          state->queue.push_back(std::move(payload));
          break;
        }
      }
      co_await state->drained->wait();
      if (closed.load()) co_return base::fail(BaseError::closed());
    }
    state->readable->wake();
    co_return base::Result<>{};
  }

  // The next stream's id, its SynAck watchdog armed; none (the session
  // closed) once the ids are spent, as they would start over and meet
  // streams still open.
  std::optional<std::uint32_t> next_id() {
    if (closed.load()) return std::nullopt;
    const std::uint32_t id = next_stream_id.fetch_add(1) + 1;
    if (id == 0) {
      close();
      return std::nullopt;
    }
    if (id >= 2 && peer_version.load() >= 2) arm_watchdog();
    return id;
  }

  // False once the session has closed.
  bool add_stream(std::uint32_t id, const std::shared_ptr<StreamState>& state) {
    std::lock_guard lock(streams_mutex);
    if (closed.load() || streams_closed) return false;
    streams.insert_or_assign(id, state);
    return true;
  }

  io::Task<> recv_loop();
};

io::Task<> AnyTlsSession::Shared::recv_loop() {
  std::array<std::uint8_t, wire::kFrameHeaderSize> head{};
  while (!closed.load()) {
    // An idle session waits in the carrier's readiness wait, a shorter
    // chain of frames than a read in progress.
    if (!co_await conn->wait_readable() || !co_await stream::read_full(*conn, head)) break;
    const auto h = wire::parse_frame_header(head);
    const auto command = static_cast<FrameCommand>(h->command);
    // A Push payload is its stream's business (see take_push).
    Bytes payload;
    if (command != FrameCommand::Push && wire::carries_payload(h->command) && h->length > 0) {
      payload.resize(h->length);
      if (!co_await stream::read_full(*conn, payload)) break;
    }
    switch (command) {
      case FrameCommand::Push:
        if (h->length > 0 && !co_await take_push(h->stream_id, h->length)) co_return close();
        break;
      case FrameCommand::Fin: end_stream(h->stream_id, {Ended::Kind::PeerFinished, {}}, false); break;
      case FrameCommand::Alert:
        if (!payload.empty()) co_return close();
        break;
      case FrameCommand::UpdatePaddingScheme:
        if (!payload.empty()) {
          if (auto scheme = wire::PaddingScheme::parse(payload)) {
            padding->set(std::make_shared<const wire::PaddingScheme>(std::move(*scheme)));
          }
        }
        break;
      case FrameCommand::SynAck:
        stop_watchdog();
        if (!payload.empty()) end_stream(h->stream_id, {Ended::Kind::Message, wire::refusal_text(payload)}, true);
        break;
      case FrameCommand::HeartRequest:
        if (!co_await write_frame(wire::encode_frame(FrameCommand::HeartResponse, h->stream_id, {}))) co_return close();
        break;
      case FrameCommand::ServerSettings:
        if (auto v = wire::peer_version(payload)) peer_version.store(*v);
        break;
      default:  // Waste, Settings, Syn, HeartResponse and unknown commands
        break;
    }
  }
  close();
}

namespace {

class AnyTlsStream final : public mux::MuxStream {
 public:
  AnyTlsStream(std::shared_ptr<AnyTlsSession::Shared> shared, std::shared_ptr<StreamState> state, std::uint32_t id)
      : MuxStream(shared->addrs), shared_(std::move(shared)), state_(std::move(state)), id_(id) {}
  ~AnyTlsStream() override { (void)close(); }

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    const bool home = co_await asio::this_coro::executor == shared_->ex;
    for (;;) {
      std::size_t owed = 0;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          const Bytes& front = state_->queue.front();
          const std::size_t k = std::min(out.size(), front.size() - state_->offset);
          std::memcpy(out.data(), front.data() + state_->offset, k);
          state_->offset += k;
          state_->unread -= k;
          if (state_->offset == front.size()) {
            state_->queue.pop_front();
            state_->offset = 0;
          }
          state_->drained->wake();
          co_return k;
        }
        if (state_->reason) {
          if (state_->reason->kind == Ended::Kind::PeerFinished) co_return std::size_t{0};
          co_return base::fail(state_->reason->error());
        }
        state_->reads_at_home = state_->reads_at_home || home;
        if (state_->direct > 0 && !state_->direct_busy) {
          state_->direct_busy = true;
          owed = std::min(out.size(), state_->direct);
        }
      }
      if (owed > 0) co_return co_await read_direct(out.first(owed), home);
      co_await state_->readable->wait();
    }
  }

  io::Task<base::Result<std::size_t>> write(ConstByteSpan in) override {
    if (in.empty()) co_return std::size_t{0};
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reason) co_return base::fail(state_->reason->error());
    }
    auto sent = co_await shared_->write_frame(wire::encode_push(id_, in));
    if (!sent) co_return base::fail(std::move(sent.error()));
    co_return in.size();
  }

  // The session's worker, where the carrier is read and written.
  const asio::any_io_executor* home_executor() const override { return &shared_->ex; }

  // Ready while bytes wait (queued, or a payload on the carrier that is
  // this stream's to take) or the stream has ended.
  io::Task<base::Result<>> wait_readable() override {
    const bool home = co_await asio::this_coro::executor == shared_->ex;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        state_->reads_at_home = state_->reads_at_home || home;
        if (!state_->queue.empty() || state_->reason || state_->direct > 0) co_return base::Result<>{};
      }
      // A permit left by an earlier wake-up only sends the loop round once
      // more; giving it back here would spin without ever suspending. The
      // read that follows finds the bytes in the queue, it needs no permit.
      co_await state_->readable->wait();
    }
  }

  base::Result<> close() override {
    if (state_->end({})) {
      shared_->take_stream(id_);
      if (auto hook = shared_->take_idle_hook()) hook();
      shared_->send_soon(FrameCommand::Fin, id_);
    }
    return {};
  }

 private:
  // |out| bytes of the payload the receive loop left on the carrier (marked
  // busy by the caller), read where the carrier is read. All of them: the
  // server wrote the frame whole, so the rest is on its way, and the reader
  // passes the frame on in one piece, not cut where a record ended. A
  // carrier that fails or ends ends the session; what came before is
  // handed out first.
  io::Task<base::Result<std::size_t>> read_direct(base::ByteSpan out, bool home) {
    // However the read leaves: a read abandoned after taking bytes leaves
    // them queued for the next one, ahead of the rest still on the carrier
    // (nothing else is queued while a payload is owed).
    struct Done {
      StreamState& state;
      base::ByteSpan out;
      bool handed = false;
      ~Done() {
        {
          std::lock_guard lock(state.mutex);
          const std::size_t kept = std::exchange(state.direct_taken, 0);
          if (!handed && kept > 0) {
            state.queue.emplace_front(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept));
            state.offset = 0;
            state.unread += kept;
          }
          state.direct_busy = false;
        }
        state.drained->wake();
        state.readable->wake();
      }
    } done{*state_, out};
    std::size_t taken = 0;
    if (home) {
      taken = co_await read_carrier(shared_, state_, out);
    } else {
      taken = co_await asio::co_spawn(shared_->ex, read_carrier(shared_, state_, out), asio::use_awaitable);
    }
    done.handed = true;
    if (taken == 0) co_return base::fail(BaseError::closed());
    co_return taken;
  }
  // The count read into `out` before it was full or the carrier failed
  // (the session then closed). Each read is counted off what is owed as it
  // completes, so that the receive loop skips only what is still on the
  // carrier.
  static io::Task<std::size_t> read_carrier(std::shared_ptr<AnyTlsSession::Shared> shared,
                                            std::shared_ptr<StreamState> state, base::ByteSpan out) {
    std::size_t taken = 0;
    while (taken < out.size()) {
      auto got = co_await shared->conn->read(out.subspan(taken));
      if (!got || *got == 0) {
        // An abandoned read is no fault of the carrier's.
        co_await io::throw_if_aborted();
        shared->close();
        break;
      }
      taken += *got;
      std::lock_guard lock(state->mutex);
      state->direct -= *got;
      state->direct_taken = taken;
    }
    co_return taken;
  }

  std::shared_ptr<AnyTlsSession::Shared> shared_;
  std::shared_ptr<StreamState> state_;
  std::uint32_t id_;
};

}  // namespace

AnyTlsSession::AnyTlsSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

AnyTlsSession::~AnyTlsSession() {
  shared_->close();
  shared_->receiver.abort();
}

std::shared_ptr<AnyTlsSession> AnyTlsSession::start(Parts parts, const asio::any_io_executor& ex) {
  auto shared = std::make_shared<Shared>(std::move(parts), ex);
  shared->receiver = io::spawn_task(ex, mux::holding(shared, shared->recv_loop()));
  return std::make_shared<AnyTlsSession>(std::move(shared));
}

io::Task<base::Result<io::StreamConnPtr>> AnyTlsSession::open_stream() {
  auto& s = *shared_;
  const auto id = s.next_id();
  if (!id) co_return base::fail(BaseError::closed());
  auto state = std::make_shared<StreamState>();
  auto sent = co_await s.write_frame(wire::encode_frame(FrameCommand::Syn, *id, {}));
  if (!sent) co_return base::fail(std::move(sent.error()));
  {
    std::lock_guard lock(s.packets_mutex);
    s.packets.stop_buffering();
  }
  if (!s.add_stream(*id, state)) co_return base::fail(BaseError::closed());
  co_return std::make_unique<AnyTlsStream>(shared_, std::move(state), *id);
}

io::Task<AnyTlsSession::Opened> AnyTlsSession::open_stream(base::ConstByteSpan first) {
  auto& s = *shared_;
  const auto id = s.next_id();
  if (!id) co_return Opened{base::fail(BaseError::closed())};
  auto state = std::make_shared<StreamState>();
  // Known before its first bytes leave: the server may answer them at once.
  if (!s.add_stream(*id, state)) co_return Opened{base::fail(BaseError::closed())};
  {
    std::lock_guard lock(s.packets_mutex);
    s.packets.stop_buffering();
  }
  Bytes frames;
  frames.reserve(2 * wire::kFrameHeaderSize + first.size());
  wire::append_frame(frames, FrameCommand::Syn, *id, {});
  wire::append_push(frames, *id, first);
  auto sent = co_await s.write_frame(std::move(frames));
  if (!sent) {
    s.take_stream(*id);
    co_return Opened{base::fail(std::move(sent.error())), true};
  }
  co_return Opened{std::make_unique<AnyTlsStream>(shared_, std::move(state), *id)};
}

void AnyTlsSession::close() { shared_->close(); }

bool AnyTlsSession::is_closed() const { return shared_->closed.load(); }

void AnyTlsSession::set_close_hook(std::function<void()> hook) {
  std::lock_guard lock(shared_->hooks_mutex);
  shared_->close_hook = std::move(hook);
}

void AnyTlsSession::set_idle_hook(std::function<void()> hook) {
  std::lock_guard lock(shared_->hooks_mutex);
  shared_->idle_hook = std::move(hook);
}

std::uint8_t AnyTlsSession::peer_version() const { return shared_->peer_version.load(); }

const asio::any_io_executor& AnyTlsSession::executor() const { return shared_->ex; }

}  // namespace vexa::outbound::anytls

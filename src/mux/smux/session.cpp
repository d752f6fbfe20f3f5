#include "mux/smux/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "io/queue.hpp"
#include "io/slim_fifo.hpp"
#include "io/waker.hpp"
#include "io/with_timeout.hpp"
#include "mux/carrier_reader.hpp"
#include "mux/frame_writer.hpp"
#include "mux/singmux_stream.hpp"
#include "mux/stream_base.hpp"
#include "proto/singmux/codec.hpp"
#include "proto/smux/frame.hpp"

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

using Frame = OutFrame;

Frame make_frame(Cmd cmd, std::uint32_t id, base::ConstByteSpan payload = {}) {
  std::array<std::uint8_t, frame::kHeaderLen> head{};
  frame::encode_header(head, {cmd, static_cast<std::uint16_t>(payload.size()), id});
  return Frame(head, payload);
}

struct StreamState {
  std::mutex mutex;
  // Each read advances the front one.
  io::SlimFifo<base::Buffer> chunks;
  bool fin_received = false;
  bool closed = false;
  io::WakerPtr wakeup = io::make_waker();

  // Unread bytes, dropped: the caller gives them back to the budget.
  std::size_t drop_chunks() {
    std::size_t n = 0;
    for (; !chunks.empty(); chunks.pop_front()) n += chunks.front().len();
    return n;
  }
};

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
        next_id(cfg.id_counter.value_or(is_client ? 1 : 0)) {}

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

  io::Task<> read_loop();
  io::Task<> write_loop();
  io::Task<> keepalive_loop();
};

namespace {

class SmuxStream final : public MuxStream {
 public:
  SmuxStream(std::shared_ptr<SmuxSession::Shared> shared, std::shared_ptr<StreamState> state, std::uint32_t id)
      : MuxStream(shared->addrs), shared_(std::move(shared)), state_(std::move(state)), id_(id) {}
  ~SmuxStream() override { (void)close(); }

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::unique_lock lock(state_->mutex);
        if (!state_->chunks.empty()) {
          base::Buffer& front = state_->chunks.front();
          const std::size_t k = std::min(out.size(), front.len());
          std::memcpy(out.data(), front.data().data(), k);
          front.advance(k);
          if (front.empty()) state_->chunks.pop_front();
          lock.unlock();
          shared_->give_back(k);
          co_return k;
        }
        if (state_->fin_received || state_->closed) co_return std::size_t{0};
      }
      if (shared_->closed.load()) co_return std::size_t{0};
      co_await state_->wakeup->wait();
    }
  }

  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (in.empty()) co_return std::size_t{0};
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fin_received || state_->closed) co_return base::fail(base::BaseError::closed());
    }
    if (shared_->closed.load()) co_return base::fail(base::BaseError::closed());
    for (std::size_t at = 0; at < in.size(); at += frame::kMaxSendPayload) {
      const auto part = in.subspan(at, std::min(frame::kMaxSendPayload, in.size() - at));
      Frame f = make_frame(Cmd::Psh, id_, part);
      const bool queued = co_await shared_->frames.send_data(std::move(f));
      if (!queued) co_return base::fail(base::BaseError::closed());
    }
    co_return in.size();
  }

  base::Result<> close() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return {};
      state_->closed = true;
    }
    state_->wakeup->wake();
    shared_->remove_stream(id_);
    shared_->queue_control(make_frame(Cmd::Fin, id_));
    return {};
  }

 private:
  std::shared_ptr<SmuxSession::Shared> shared_;
  std::shared_ptr<StreamState> state_;
  std::uint32_t id_;
};

}  // namespace

io::Task<> SmuxSession::Shared::read_loop() {
  CarrierReader in(*carrier);
  std::array<std::uint8_t, frame::kHeaderLen> head{};
  for (;;) {
    if (closed.load()) break;
    if (budget.load() <= 0) {
      co_await budget_wakeup->wait();
      continue;
    }
    if (!co_await in.read_exact(head)) break;
    auto h = frame::decode_header(head);
    if (!h) break;
    if (h->cmd == Cmd::Syn) {
      if (own_id(h->stream_id)) continue;
      if (client) {
        queue_control(make_frame(Cmd::Fin, h->stream_id));
        continue;
      }
      auto state = std::make_shared<StreamState>();
      {
        std::lock_guard lock(table_mutex);
        if (!streams.try_emplace(h->stream_id, state).second) continue;
      }
      io::StreamConnPtr stream = std::make_unique<SmuxStream>(shared_from_this(), state, h->stream_id);
      const bool queued = co_await incoming.send(std::move(stream));
      if (!queued) break;
    } else if (h->cmd == Cmd::Fin) {
      std::shared_ptr<StreamState> state;
      {
        std::lock_guard lock(table_mutex);
        if (auto it = streams.find(h->stream_id); it != streams.end()) state = it->second;
      }
      if (state) {
        {
          std::lock_guard lock(state->mutex);
          state->fin_received = true;
        }
        state->wakeup->wake();
      }
    } else if (h->cmd == Cmd::Psh && h->length > 0) {
      base::Buffer payload = base::Buffer::with_size(h->length);
      if (!co_await in.read_exact(payload.free_bytes())) break;
      payload.extend(h->length);
      std::lock_guard lock(table_mutex);
      auto it = streams.find(h->stream_id);
      if (it == streams.end()) continue;
      {
        std::lock_guard slock(it->second->mutex);
        it->second->chunks.push_back(std::move(payload));
      }
      it->second->wakeup->wake();
      budget.fetch_sub(h->length);
    }
  }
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

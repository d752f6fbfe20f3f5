#include "mux/muxcool/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/buffer.hpp"
#include "base/wire.hpp"
#include "io/queue.hpp"
#include "mux/carrier_reader.hpp"
#include "mux/frame_writer.hpp"
#include "mux/lent_buffer.hpp"
#include "mux/muxcool/inbox.hpp"
#include "mux/stream_base.hpp"
#include "proto/muxcool/frame.hpp"

namespace vexa::mux::muxcool {

namespace asio = io::asio;
namespace frame = proto::muxcool;
using frame::Network;
using frame::Status;

namespace {

constexpr std::size_t kFrameQueue = 64;

struct Entry {
  base::Bytes dest;
  std::shared_ptr<Inbox> inbox;
  std::uint8_t network = 0;
};

OutFrame whole(base::Bytes bytes) { return OutFrame::whole(std::move(bytes)); }

// The sub-connection the session reader hands payloads to, whose reader
// may be owed a wake-up for them: it is woken when the session reader
// moves on to another, or is about to wait, or finds the reader's buffer
// full, so that a buffer takes every frame at hand before its reader runs.
class OwedWake {
 public:
  OwedWake() = default;
  OwedWake(const OwedWake&) = delete;
  OwedWake& operator=(const OwedWake&) = delete;
  // Posted: the session reader may be unwinding.
  ~OwedWake() {
    if (inbox_) (void)inbox_->wake_owed(false);
  }

  // Before handing to `inbox`.
  void handing_to(const std::shared_ptr<Inbox>& inbox) {
    if (inbox_ == inbox) return;
    release();
    inbox_ = inbox;
  }
  // Wakes the reader if it is owed: whether it was.
  bool wake() { return inbox_ && inbox_->wake_owed(true); }
  // Wakes it and lets go of it: before the session reader waits.
  void release() {
    (void)wake();
    inbox_.reset();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

// Hands what it can of a stream's payload (`d` counts down) to `target`'s
// waiting reader without a wait: once the reader's buffer is full (or too
// full for another read of the carrier) the reader takes what it was
// handed, here when it runs on this strand, and lends its buffer again, and
// the hand goes on. A frame as large as the buffer would otherwise be
// queued whole once the buffer has taken a byte of it.
HandNeed hand_stream_now(CarrierReader& in, OwedWake& owed, Inbox& target, std::size_t& d, bool& waited) {
  for (;;) {
    const HandNeed need = hand_now<true>(in, target, d, waited);
    if (need != HandNeed::kNothing || d == 0 || !owed.wake() || !target.wants_bytes()) return need;
  }
}

}  // namespace

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(io::StreamConnPtr t, const asio::any_io_executor& executor)
      : transport(std::move(t)),
        addrs(CarrierAddrs::of(*transport)),
        ex(executor),
        frames(executor, kFrameQueue),
        accepted(executor, kAcceptBacklog) {}

  io::StreamConnPtr transport;
  CarrierAddrs addrs;
  asio::any_io_executor ex;
  std::mutex mutex;
  std::unordered_map<std::uint16_t, Entry> entries;
  std::atomic<bool> closed{false};
  FrameQueue frames;
  io::Queue<MuxCoolAccepted> accepted;
  io::TaskHandle reader, writer;

  // Drops the entry of `id`: its sub-connection reads the end of its data.
  bool remove(std::uint16_t id) {
    std::shared_ptr<Inbox> inbox;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(id);
      if (it == entries.end()) return false;
      inbox = std::move(it->second.inbox);
      entries.erase(it);
    }
    inbox->close();
    return true;
  }

  // End for `id`, without waiting: a task of its own waits for room.
  void send_end(std::uint16_t id, bool error) {
    if (!closed.load()) queue_soon(frames, whole(frame::end_frame(id, error)), ex, shared_from_this());
  }

  void remove_and_end(std::uint16_t id) {
    if (remove(id)) send_end(id, false);
  }

  void close() {
    if (closed.exchange(true)) return;
    std::unordered_map<std::uint16_t, Entry> gone;
    {
      std::lock_guard lock(mutex);
      gone.swap(entries);
    }
    for (auto& [id, e] : gone) e.inbox->close();
    // The writer sends what is queued, then half-closes the transport.
    frames.close();
  }

  io::Task<> read_loop();
  // The rest of a hand that hand_stream_now could not finish without a
  // wait (`need`): the bytes left, for the caller to queue.
  io::Task<std::optional<std::size_t>> hand_stream_payload(CarrierReader& in, OwedWake& owed,
                                                           const std::shared_ptr<Inbox>& target, std::size_t d,
                                                           HandNeed need, bool waited);
  // Queues a payload of `d` bytes whole (with a datagram's address).
  io::Task<bool> queue_payload(CarrierReader& in, Inbox& target, std::size_t d, base::Bytes addr, std::uint16_t id);
  io::Task<> write_loop() {
    const bool drained = co_await write_frames(frames, *transport);
    if (!drained) close();
  }
};

namespace {

class MuxCoolStream final : public MuxStream {
 public:
  MuxCoolStream(std::shared_ptr<Shared> shared, std::shared_ptr<Inbox> inbox, std::uint16_t id)
      : MuxStream(shared->addrs), shared_(std::move(shared)), inbox_(std::move(inbox)), id_(id) {}
  ~MuxCoolStream() override { (void)close(); }

  // Not a coroutine: the inbox's read is the only frame a read makes.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override { return inbox_->read(out); }

  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (in.empty()) co_return std::size_t{0};
    if (shared_->closed.load()) co_return base::fail(base::BaseError::closed());
    for (std::size_t at = 0; at < in.size(); at += frame::kMaxData) {
      const auto part = in.subspan(at, std::min(frame::kMaxData, in.size() - at));
      std::array<std::uint8_t, frame::kKeepHeaderLen> head{};
      frame::encode_keep_header(head, id_, part.size());
      OutFrame f(head, part);
      const bool queued = co_await shared_->frames.send_data(std::move(f));
      if (!queued) co_return base::fail(base::BaseError::closed());
    }
    co_return in.size();
  }

  base::Result<> close() override {
    if (closed_.exchange(true)) return {};
    inbox_->close();
    shared_->remove_and_end(id_);
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Inbox> inbox_;
  std::uint16_t id_;
  std::atomic<bool> closed_{false};
};

class PacketConn final : public MuxCoolPacketConn, public std::enable_shared_from_this<PacketConn> {
 public:
  PacketConn(std::shared_ptr<Shared> shared, std::shared_ptr<Inbox> inbox, std::uint16_t id)
      : shared_(std::move(shared)),
        inbox_(std::move(inbox)),
        out_(std::make_shared<io::Queue<OutFrame>>(shared_->ex, kUdpWriteQueue)),
        id_(id) {}
  ~PacketConn() override { close(); }

  // Moves the datagrams queued on `out` to the session's writer until the
  // sub-connection or the session ends. Holds no reference to the
  // sub-connection, whose release ends it.
  static io::Task<> forward(std::shared_ptr<Shared> shared, std::shared_ptr<io::Queue<OutFrame>> out) {
    for (;;) {
      auto f = co_await out->recv();
      if (!f) break;
      const bool queued = co_await shared->frames.send(std::move(*f));
      if (!queued) break;
    }
    out->close();
  }
  void start_forwarding() { io::spawn_detached_task(shared_->ex, forward(shared_, out_)); }

  io::Task<std::optional<Datagram>> recv() override {
    auto item = co_await inbox_->recv();
    if (!item) co_return std::nullopt;
    co_return Datagram{std::move(item->data), std::move(item->addr)};
  }

  base::Result<std::size_t> send(base::ConstByteSpan payload, base::ConstByteSpan source) override {
    if (out_->is_closed() || shared_->closed.load()) return base::fail(base::BaseError::closed());
    (void)out_->try_send(whole(frame::udp_keep_frame(id_, source, payload)));
    return payload.size();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    inbox_->close();
    out_->close();
    shared_->remove_and_end(id_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<io::Queue<OutFrame>> out_;
  std::uint16_t id_;
  std::atomic<bool> closed_{false};
};

}  // namespace

io::Task<> Shared::read_loop() {
  CarrierReader in(*transport);
  // Released before every wait of this loop but those in the hands.
  OwedWake owed;
  std::array<std::uint8_t, 2> len{};
  // Most header blocks are a Keep's four bytes: they are read in place.
  std::array<std::uint8_t, 64> small_block{};
  for (;;) {
    if (closed.load()) break;
    // Heads usually sit in the read-ahead already: taken from there without
    // a suspension, as a frame by the thousand makes them worth it.
    if (!in.take_now(len)) {
      owed.release();
      if (!co_await in.read_exact(len)) break;
    }
    const std::size_t block_len = base::wire::load_be16(len);
    base::Bytes large_block;
    base::ByteSpan block;
    if (block_len <= small_block.size()) {
      block = base::ByteSpan(small_block).first(block_len);
    } else {
      large_block.resize(block_len);
      block = large_block;
    }
    if (!in.take_now(block)) {
      owed.release();
      if (!co_await in.read_exact(block)) break;
    }
    auto h = frame::decode_header_block(block);
    if (!h) break;
    std::shared_ptr<Inbox> target;
    // A datagram's address when its frame names none; streams need none.
    base::Bytes target_dest;
    bool udp = false;
    const std::uint16_t id = h->session_id;
    if (h->status == static_cast<std::uint8_t>(Status::New)) {
      if (!h->network || (*h->network != 1 && *h->network != 2)) break;
      udp = *h->network == static_cast<std::uint8_t>(Network::Udp);
      const base::Bytes dest = h->addr.value_or(base::Bytes{});
      auto inbox = std::make_shared<Inbox>(ex, kDataQueue);
      std::shared_ptr<Inbox> replaced;
      bool refused = false;
      {
        std::lock_guard lock(mutex);
        if (closed.load()) break;
        auto it = entries.find(id);
        if (it == entries.end() && entries.size() >= kMaxRegistrations) {
          refused = true;
        } else if (it != entries.end()) {
          replaced = std::exchange(it->second, Entry{dest, inbox, *h->network}).inbox;
        } else {
          entries.emplace(id, Entry{dest, inbox, *h->network});
        }
      }
      if (replaced) replaced->close();
      if (refused) {
        send_end(id, true);
      } else {
        MuxCoolAccepted a;
        a.dest = dest;
        a.network = *h->network;
        if (udp) {
          auto conn = std::make_shared<PacketConn>(shared_from_this(), inbox, id);
          conn->start_forwarding();
          a.kind = MuxCoolAccepted::Kind::Packet;
          a.packet = std::move(conn);
        } else {
          a.stream = std::make_unique<MuxCoolStream>(shared_from_this(), inbox, id);
        }
        owed.release();
        const bool queued = co_await accepted.send(std::move(a));
        if (!queued) break;
        target = std::move(inbox);
        if (udp) target_dest = dest;
      }
    } else if (h->status == static_cast<std::uint8_t>(Status::Keep)) {
      std::lock_guard lock(mutex);
      if (auto it = entries.find(id); it != entries.end()) {
        target = it->second.inbox;
        udp = it->second.network == static_cast<std::uint8_t>(Network::Udp);
        if (udp && !h->addr) target_dest = it->second.dest;
      }
      if (!target) send_end(id, true);
    } else if (h->status == static_cast<std::uint8_t>(Status::End)) {
      remove(id);
    } else if (h->status != static_cast<std::uint8_t>(Status::KeepAlive)) {
      break;
    }
    if (!h->has_data()) continue;
    if (!in.take_now(len)) {
      owed.release();
      if (!co_await in.read_exact(len)) break;
    }
    const std::size_t d = base::wire::load_be16(len);
    if (d == 0) continue;
    if (!target) {
      owed.release();
      if (!co_await in.skip(d)) break;
      continue;
    }
    std::size_t rest = d;
    base::Bytes addr;
    if (udp) {
      addr = h->addr ? std::move(*h->addr) : std::move(target_dest);
    } else {
      // Into the waiting reader's buffer while one waits; the rest queued.
      // A frame that finds the carrier's bytes at hand makes no coroutine
      // frame for it.
      owed.handing_to(target);
      bool waited = false;
      const HandNeed need = hand_stream_now(in, owed, *target, rest, waited);
      if (need != HandNeed::kNothing || rest > 0) {
        const auto left = co_await hand_stream_payload(in, owed, target, rest, need, waited);
        if (!left) break;
        rest = *left;
      }
    }
    if (rest == 0) continue;
    owed.release();
    const bool kept = co_await queue_payload(in, *target, rest, std::move(addr), id);
    if (!kept) break;
  }
  owed.release();
  close();
  accepted.close();
}

io::Task<std::optional<std::size_t>> Shared::hand_stream_payload(CarrierReader& in, OwedWake& owed,
                                                                 const std::shared_ptr<Inbox>& target, std::size_t d,
                                                                 HandNeed need, bool waited) {
  for (bool yielded = false;; need = hand_stream_now(in, owed, *target, d, waited)) {
    switch (need) {
      case HandNeed::kEnded:
        co_return std::nullopt;
      case HandNeed::kInput:
        (void)owed.wake();
        co_await in.wait_input();
        break;
      case HandNeed::kFill:
        (void)owed.wake();
        if (!co_await in.fill()) co_return std::nullopt;
        break;
      case HandNeed::kNothing:
        if (d == 0) co_return d;
        // A reader on another strand, or woken earlier, may not have run
        // yet: one yield to it.
        if (std::exchange(yielded, true)) co_return d;
        co_await asio::post(ex, asio::use_awaitable);
        break;
    }
  }
}

io::Task<bool> Shared::queue_payload(CarrierReader& in, Inbox& target, std::size_t d, base::Bytes addr,
                                     std::uint16_t id) {
  // Pooled: a Keep's payload is read into it whole, so the pool's
  // vectors save clearing and faulting in a fresh 64 KiB per frame.
  Item item{base::buf::acquire(d), std::move(addr)};
  if (!co_await in.read_payload(item.data)) co_return false;
  if (!co_await target.send(std::move(item))) remove_and_end(id);
  co_return true;
}

MuxCoolSessionHandle::~MuxCoolSessionHandle() {
  close();
  // Sub-connections nobody will take hold the session's state: they go now.
  while (shared_->accepted.try_recv()) {
  }
}

io::Task<std::optional<MuxCoolAccepted>> MuxCoolSessionHandle::accept() { co_return co_await shared_->accepted.recv(); }

void MuxCoolSessionHandle::close() {
  shared_->close();
  shared_->accepted.close();
  shared_->reader.abort();
}

bool MuxCoolSessionHandle::is_closed() const { return shared_->closed.load(); }

std::shared_ptr<MuxCoolSessionHandle> MuxCoolServerFactory::start_session(io::StreamConnPtr transport,
                                                                          const asio::any_io_executor& ex) const {
  auto shared = std::make_shared<Shared>(std::move(transport), ex);
  shared->reader = io::spawn_task(ex, holding(shared, shared->read_loop()));
  shared->writer = io::spawn_task(ex, holding(shared, shared->write_loop()));
  return std::make_shared<MuxCoolSessionHandle>(std::move(shared));
}

}  // namespace vexa::mux::muxcool

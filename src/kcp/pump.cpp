#include "kcp/pump.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <utility>

#include "base/buffer.hpp"

namespace vexa::kcp {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxDatagram = 65536;
// Datagrams taken per pass (one recvmmsg).
constexpr std::size_t kBatch = 32;
// Batches taken in a row before the control block is updated.
constexpr std::size_t kMaxRounds = 16;
// Segments a flush sends for the first time before the pump takes what
// came in meanwhile (at most kTakeBetweenParts datagrams) and goes on: a
// part is one run of sealed datagrams leaving together.
constexpr std::size_t kFlushPart = 64;
constexpr std::size_t kTakeBetweenParts = 16;

// Moves ready data to the reader until a window's worth waits there; once
// the reader has gone, drops it all. Under the session lock. What waits for
// the reader counts against the window the peer hears, else a stalled
// reader would let the peer fill the control block behind a full channel.
void drain(KcpSession& session, Delivery& delivery) {
  const std::size_t limit = delivery_limit(session.config());
  auto& control = session.control();
  control.set_unread(delivery.bytes.load());
  // From the shared pool while draining only: an idle session holds none.
  base::Bytes scratch = base::buf::acquire(proto::kcp::kRecvChunk);
  while (delivery.chunks.is_closed() || delivery.bytes.load() < limit) {
    auto n = session.recv(scratch);
    if (!n) break;
    if (*n == 0) continue;
    // Counted before the reader can take it, so that the count never runs
    // below zero.
    delivery.bytes += *n;
    // A full chunk (a bulk transfer's every one) goes as it is, and the
    // reader gives it back to the pool; a shorter one is copied to its
    // size, so that what waits for the reader holds no more than it counts.
    base::Bytes chunk;
    if (*n == scratch.size()) {
      chunk = std::exchange(scratch, base::buf::acquire(proto::kcp::kRecvChunk));
    } else {
      chunk.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (!delivery.chunks.try_send(std::move(chunk))) {
      delivery.bytes -= *n;
      control.set_unread(delivery.bytes.load());
    }
  }
  base::buf::release(std::move(scratch));
}

void end_session(KcpSession& session, Delivery& delivery) {
  session.close();
  delivery.chunks.close();
  delivery.writable->wake();
}

// Datagram slots of one receive batch, carved out of one pooled buffer: as
// many as fit while each holds the largest datagram this configuration
// makes (a shard padded to 64, the FEC head, the packet seal). A peer
// configured with a larger mtu gets the whole buffer per read once one of
// its datagrams came cut (that one is lost once; its sender resends it).
std::size_t slot_size(const KcpSessionConfig& config) {
  const std::uint64_t largest = std::uint64_t{config.mtu} + 63 + proto::kcp::kFecHeaderLen +
                                proto::kcp::kProtectionOverhead;
  const std::uint64_t slot = (largest + 63) / 64 * 64;
  return slot * 2 > kMaxDatagram ? kMaxDatagram : static_cast<std::size_t>(slot);
}

// What one batch brought: whether an authentic datagram came in, whether
// the socket has closed. The slots live on this stack, not in the pump's
// coroutine frame, which every idle session keeps. Under the session lock.
struct Batch {
  bool received = false;
  bool closed = false;
  std::size_t count = 0;
};

Batch take_batch(KcpSession& session, net::NetPacketConn& socket, base::Bytes& buf, std::size_t& slot,
                 std::size_t at_most = kBatch) {
  std::array<net::NetPacketConn::Received, kBatch> slots;
  const std::size_t count = std::min({kBatch, at_most, buf.size() / slot});
  for (std::size_t i = 0; i < count; ++i) slots[i] = {base::ByteSpan(buf).subspan(i * slot, slot), 0, {}};
  const std::uint64_t cut_before = socket.oversized_dropped();
  auto got = socket.try_read_many(std::span(slots).first(count));
  if (!got) return {false, got.error().is_closed()};
  if (slot != kMaxDatagram && socket.oversized_dropped() != cut_before) slot = kMaxDatagram;
  Batch batch;
  batch.count = *got;
  for (std::size_t i = 0; i < *got; ++i) {
    const auto& d = slots[i];
    if (d.source != session.peer() || d.size == 0) continue;
    batch.received = session.input(d.buf.first(d.size)) || batch.received;
  }
  return batch;
}

}  // namespace

io::Task<> run_pump(std::shared_ptr<KcpSession> session, std::shared_ptr<Delivery> delivery) {
  const auto& config = session->config();
  const auto socket = session->socket();
  auto next_tick = Clock::now() + config.tick;
  auto last_probe = Clock::now();
  std::size_t slot = slot_size(config);
  for (;;) {
    const auto now = Clock::now();
    if (now < next_tick) {
      (void)socket->set_read_deadline(std::chrono::duration_cast<io::Duration>(next_tick - now));
      auto ready = co_await socket->wait_readable();
      if (!ready && ready.error().is_closed()) co_return;
    }
    // One batch per pass: its acknowledgements leave together, and the
    // reader, on this executor too, takes what it delivered before the
    // next one comes in, so the window the peer hears stays open.
    base::Bytes buf = base::buf::acquire(kMaxDatagram);
    bool received = false;
    std::uint64_t pending = 0;
    {
      auto lock = session->lock();
      // A sender's socket fills with acknowledgements while it sends:
      // taken one batch per flush, they queue up and every flush acts on
      // old news (fast resends late by the backlog, the window held by
      // releases already on their way). Batches are taken until the socket
      // is empty or data came in, which is answered first.
      for (std::size_t round = 0; round < kMaxRounds; ++round) {
        const Batch batch = take_batch(*session, *socket, buf, slot);
        if (batch.closed) co_return;
        received = batch.received || received;
        if (batch.count < kBatch || session->control().ack_count() != 0) break;
      }
      const bool tick = Clock::now() >= next_tick;
      if (tick) next_tick = std::max(next_tick + config.tick, Clock::now());
      const auto idle = Clock::now() - session->last_receive();
      if (tick && config.idle_timeout && idle > *config.idle_timeout) {
        end_session(*session, *delivery);
        co_return;
      }
      if (tick && idle >= config.idle_probe && Clock::now() - last_probe >= config.idle_probe) {
        session->request_window();
        last_probe = Clock::now();
      }
      if (tick) session->release_held();
      // A window's flush goes in parts, with what came in meanwhile taken
      // between them. Sent whole, the losses its first datagrams met were
      // heard of only after its last, the fast resends went late by the
      // whole burst while the window stood still behind them, and the
      // acknowledgements waited in the socket; a part's datagrams are
      // still in the caches when the kernel copies them.
      // Only with nc: else each flush may open the congestion window by
      // one, and the parts would open it faster than the one flush did.
      if (config.nc) {
        session->update(kFlushPart);
        while (session->control().can_send_new()) {
          const Batch batch = take_batch(*session, *socket, buf, slot, kTakeBetweenParts);
          if (batch.closed) co_return;
          received = batch.received || received;
          session->update_without_timeouts(kFlushPart);
        }
      } else {
        session->update();
      }
      drain(*session, *delivery);
      // Reading reopened the window: the peer, waiting on it, hears now
      // rather than a tick later.
      if (session->control().tell_window_pending()) session->update();
      pending = session->control().pending_segments();
    }
    base::buf::release(std::move(buf));
    if (received && pending <= 2 * std::uint64_t{config.snd_wnd}) delivery->writable->wake();
    if (received) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace vexa::kcp

#include "kcp/pump.hpp"

#include <algorithm>

#include "base/buffer.hpp"

namespace vexa::kcp {
namespace {

constexpr std::size_t kMaxDatagram = 65536;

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
    if (!delivery.chunks.try_send(base::Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n)))) {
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

}  // namespace

io::Task<> run_pump(std::shared_ptr<KcpSession> session, std::shared_ptr<Delivery> delivery) {
  const auto& config = session->config();
  const auto socket = session->socket();
  const base::SocketAddr peer = session->peer();
  auto next_tick = Clock::now() + config.tick;
  auto last_probe = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now < next_tick) {
      (void)socket->set_read_deadline(std::chrono::duration_cast<io::Duration>(next_tick - now));
      auto ready = co_await socket->wait_readable();
      if (!ready && ready.error().is_closed()) co_return;
    }
    bool received = false;
    // Held for this pass only, like the drain's scratch.
    base::Bytes buf = base::buf::acquire(kMaxDatagram);
    for (;;) {
      auto got = socket->try_read_from(buf);
      if (!got) break;
      if (!*got) {
        if ((*got).error().is_closed()) co_return;
        break;
      }
      const auto [size, source] = **got;
      if (source != peer || size == 0) continue;
      auto lock = session->lock();
      received = session->input(base::ConstByteSpan(buf).first(size)) || received;
    }
    const bool tick = Clock::now() >= next_tick;
    if (tick) next_tick = std::max(next_tick + config.tick, Clock::now());
    std::uint64_t pending = 0;
    {
      auto lock = session->lock();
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
      session->update();
      drain(*session, *delivery);
      // Reading reopened the window: the peer, waiting on it, hears now
      // rather than a tick later.
      if (session->control().tell_window_pending()) session->update();
      pending = session->control().pending_segments();
    }
    base::buf::release(std::move(buf));
    if (received && pending <= 2 * std::uint64_t{config.snd_wnd}) delivery->writable->wake();
  }
}

}  // namespace vexa::kcp

/*
 * Drains a TUN stack's TCP and UDP sources into the tunnel handler. spawn_tun_handoff starts one
 * loop for each source; both read the same constant HandoffShared, and each holds a completion
 * guard for the owner's signal. When a relay is present, traffic matching the hijack list goes to
 * a detached DNS task, while the rest gets inbound metadata and is handed to the handler. The UDP
 * loop ends at the first receive error, but the TCP loop retries after a pause unless
 * is_final_accept_error says otherwise.
 */
#include "tun/handoff.hpp"

#include "base/socks_addr.hpp"
#include "log/log.hpp"
#include "stream/stream_io.hpp"

namespace vexa::tun {

namespace {

// Filled once from the inputs and constant afterwards, so the two loops can read it from different
// workers without a lock.
struct HandoffShared {
  inbound::ModifierList modifiers;
  std::vector<base::SocketAddr> hijack;
  std::vector<boost::asio::any_io_executor> flow_loops;
};

// An address that does not encode gives empty bytes, and the flow goes on with an empty
// destination.
base::Bytes socks_bytes_of(const base::SocketAddr& addr) {
  auto bytes = base::SocksAddr::from_socket_addr(addr).to_bytes();
  return bytes ? std::move(*bytes) : base::Bytes{};
}

// Hands the flow to the tunnel from the worker it runs on, which the
// tunnel's task for it then keeps.
io::Task<void> handle_on_this_worker(std::shared_ptr<tunnel::TunnelHandler> handler, io::StreamConnPtr conn,
                                     constant::Metadata metadata) {
  // The handler and the connection are by-value parameters, so the coroutine frame keeps them
  // alive until the chosen worker runs this.
  handler->handle_tcp(std::move(conn), metadata);
  co_return;
}

// The guard is not used in the body: it sits in the coroutine frame and goes with it, which covers
// an abort as well as a co_return.
io::Task<void> tun_tcp_accept_loop(TunTcpSourcePtr source, io::RuntimePtr runtime,
                                   std::shared_ptr<tunnel::TunnelHandler> handler,
                                   std::shared_ptr<const HandoffShared> shared, TunDnsRelayPtr relay,
                                   CompletionGuard guard) {
  std::optional<io::Duration> last_log;
  std::size_t next_loop = 0;
  for (;;) {
    auto accepted = co_await source->accept();
    if (!accepted) {
      if (is_final_accept_error(accepted.error())) co_return;
      const auto now = runtime->now();
      // Limits the warning to one a second; with the 10 ms retry pause a lasting error could
      // otherwise log close to 100 lines a second.
      if (!last_log || now - *last_log >= std::chrono::seconds(1)) {
        log::emit_log(log::LogLevel::Warning,
                      "[TUN] TCP accept transient error: " + accepted.error().message() + "; retrying");
        last_log = now;
      }
      co_await runtime->sleep(kAcceptRetryPause);
      continue;
    }
    auto flow = std::move(*accepted);
    // Without a relay the hijack list has no effect and DNS flows are tunnelled like the others.
    if (relay && is_dns_hijacked(flow.destination, shared->hijack)) {
      // Detached, so a slow DNS client does not hold up the next accept.
      runtime->spawn_detached(serve_hijacked_dns_tcp(std::move(flow.conn), relay));
      continue;
    }
    const auto dest = socks_bytes_of(flow.destination);
    const auto metadata =
        inbound::for_inbound(dest, flow.source, flow.destination, constant::InboundType::Tun, shared->modifiers);
    const auto& loops = shared->flow_loops;
    if (loops.empty()) {
      handler->handle_tcp(std::move(flow.conn), metadata);
      continue;
    }
    // Every flow of the device arrives through this one loop: served here
    // they would all share its thread.
    const auto& loop = loops[next_loop++ % loops.size()];
    (void)runtime->spawn_on(loop, handle_on_this_worker(handler, std::move(flow.conn), metadata));
  }
}

io::Task<void> tun_udp_receive_loop(TunUdpSourcePtr source, io::RuntimePtr runtime,
                                    std::shared_ptr<tunnel::TunnelHandler> handler,
                                    std::shared_ptr<const HandoffShared> shared, TunDnsRelayPtr relay,
                                    CompletionGuard guard) {
  for (;;) {
    auto received = co_await source->recv();
    // There is no retry here, unlike in the TCP loop: one failed receive ends the task.
    if (!received) co_return;
    auto datagram = std::move(*received);
    if (relay && is_dns_hijacked(datagram.destination, shared->hijack)) {
      runtime->spawn_detached(serve_hijacked_dns_udp(datagram.destination, std::move(datagram.packet), relay));
      continue;
    }
    const auto dest = socks_bytes_of(datagram.destination);
    const auto metadata =
        inbound::for_inbound_packet(dest, datagram.source, std::nullopt, constant::InboundType::Tun, shared->modifiers);
    handler->handle_udp(std::move(datagram.packet), metadata);
  }
}

}  // namespace

bool is_dns_hijacked(const base::SocketAddr& destination, const std::vector<base::SocketAddr>& hijack) {
  for (const auto& entry : hijack) {
    if (entry == destination) return true;
    if (destination.port == 53 && entry.ip.is_unspecified()) return true;
  }
  return false;
}

bool is_final_accept_error(const base::BaseError& error) {
  using K = base::BaseError::Kind;
  if (error.is_closed()) return true;
  if (error.is(K::Canceled)) return true;
  if (error.is(K::Timeout)) return false;
  if (error.is(K::Extended)) {
    // Of the wrapped errors only a cancel is final; a wrapped time-out, or an error with neither
    // inside, is retried.
    if (base::find_canceled_or_timeout(error)) return !base::is_timeout_error(error);
    return false;
  }
  return false;
}

io::Task<void> serve_hijacked_dns_tcp(io::StreamConnPtr conn, TunDnsRelayPtr relay) {
  // The read deadline is set once per query, so the length prefix and the body share one idle
  // limit.
  for (;;) {
    (void)conn->set_read_deadline(kHijackedTcpIdle);
    std::uint8_t head[2];
    if (!co_await stream::read_full(*conn, head)) break;
    // The length is big-endian: bytes 0x01 0x2C give 300.
    const std::size_t length = (std::size_t{head[0]} << 8) | head[1];
    // Tested before the buffer is allocated, which bounds what a client's prefix can make this
    // task reserve.
    if (length > kHijackedTcpMaxMessage) break;
    base::Bytes query(length);
    if (length > 0 && !co_await stream::read_full(*conn, query)) break;
    auto answer = co_await relay->exchange(std::move(query), kHijackedTcpAnswerLimit);
    // The reply's length prefix has 16 bits, so a larger answer cannot be framed and ends the
    // flow.
    if (!answer || answer->size() > 0xFFFF) break;
    base::Bytes framed;
    framed.reserve(answer->size() + 2);
    framed.push_back(static_cast<std::uint8_t>(answer->size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(answer->size() & 0xFF));
    framed.insert(framed.end(), answer->begin(), answer->end());
    if (!co_await stream::write_all(*conn, framed)) break;
  }
  (void)conn->close();
}

io::Task<void> serve_hijacked_dns_udp(base::SocketAddr destination, tunnel::InboundPacketPtr packet,
                                      TunDnsRelayPtr relay) {
  const auto payload = packet->data();
  // The query is copied because the packet itself is still needed for the write-back and the
  // release.
  base::Bytes query(payload.begin(), payload.end());
  auto answer = co_await relay->exchange(std::move(query), kHijackedUdpAnswerLimit);
  // Without an answer nothing is sent back; the packet is released either way.
  if (answer) (void)packet->write_back(*answer, destination);
  packet->release();
}

TunHandoffTasks spawn_tun_handoff(TunHandoffInputs inputs) {
  auto shared = std::make_shared<const HandoffShared>(
      HandoffShared{std::move(inputs.modifiers), std::move(inputs.dns_hijack), std::move(inputs.flow_loops)});
  TunHandoffTasks tasks;
  tasks.tcp_done = std::make_shared<CompletionSignal>();
  tasks.udp_done = std::make_shared<CompletionSignal>();
  // The owner gets its own references to the sources, so it can close them during teardown.
  tasks.tcp = inputs.tcp;
  tasks.udp = inputs.udp;
  // On the flows' workers too, when the stack keeps some apart: not beside
  // its reader or writer.
  const auto place = [&](io::Task<void> task, std::size_t which) {
    const auto& loops = shared->flow_loops;
    return loops.empty() ? inputs.runtime->spawn(std::move(task))
                         : inputs.runtime->spawn_on(loops[which % loops.size()], std::move(task));
  };
  tasks.tcp_task = place(tun_tcp_accept_loop(inputs.tcp, inputs.runtime, inputs.handler, shared, inputs.relay,
                                             CompletionGuard(tasks.tcp_done)),
                         0);
  // With two or more loops TCP runs on the first and UDP on the second; with one, 1 % 1 is 0 and
  // they share it.
  tasks.udp_task = place(tun_udp_receive_loop(inputs.udp, inputs.runtime, inputs.handler, shared, inputs.relay,
                                              CompletionGuard(tasks.udp_done)),
                         1);
  return tasks;
}

}  // namespace vexa::tun

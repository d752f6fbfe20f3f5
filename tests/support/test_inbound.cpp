/*
 * Opens a TCP listener and a UDP socket on loopback and feeds what arrives to a tunnel handler,
 * with metadata built from one target. The constructor fills a shared state block, then spawns one
 * coroutine per socket. Both loops hold that block and their socket by shared pointer and never
 * touch the TestInbound object itself. Replies to a datagram leave through the same UDP socket,
 * and the address each claims to come from is noted in the shared block.
 */
#include "support/test_inbound.hpp"

#include <stdexcept>

#include "tunnel/udp_packet.hpp"

namespace vexa::testing {

// Handler, target and ports are set before the loops start and not reassigned afterwards, so they
// are read without a lock; `mutex` guards `reply_sources` alone.
struct TestInbound::Shared {
  std::shared_ptr<tunnel::TunnelHandler> handler;
  InboundTarget target;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  mutable std::mutex mutex;
  std::vector<base::SocketAddr> reply_sources;
};

namespace {

// Port 0 lets the system pick a free port, so tests running side by side do not collide; the
// constructor reads the real one back.
base::SocketAddr loopback_any() { return {base::IpAddr::v4(127, 0, 0, 1), 0}; }

// One received datagram: replies go back through the inbound's socket.
class TestPacket final : public tunnel::InboundPacket {
 public:
  TestPacket(net::SharedNetPacketConn socket, base::Bytes payload, base::SocketAddr source,
             std::function<void(const base::SocketAddr&)> note)
      : socket_(std::move(socket)), payload_(std::move(payload)), source_(source), note_(std::move(note)) {}

  // `from` is only recorded: the datagram goes to the original sender whatever `from` says. The
  // note comes before the send, so a reply that fails to go out is still listed.
  base::Result<> write_back(base::ConstByteSpan payload, const base::SocketAddr& from) override {
    note_(from);
    auto r = socket_->try_write_to(payload, source_);
    if (!r) return base::fail(r.error());
    return {};
  }
  base::ConstByteSpan data() const override { return payload_; }
  // A span taken from data() earlier must not be used after this; source_addr() and write_back()
  // do not need the payload and keep working.
  void release() override { payload_ = {}; }
  base::SocketAddr source_addr() const override { return source_; }

 private:
  net::SharedNetPacketConn socket_;
  base::Bytes payload_;
  base::SocketAddr source_;
  std::function<void(const base::SocketAddr&)> note_;
};

}  // namespace

TestInbound::TestInbound(io::Runtime& runtime, boost::asio::any_io_executor ex,
                         std::shared_ptr<tunnel::TunnelHandler> handler, InboundTarget target)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->target = std::move(target);
  auto listener = net::DefaultTcpListenFactory(ex).listen_tcp(loopback_any());
  auto udp = net::DefaultUdpListenFactory(ex).listen_udp(loopback_any());
  if (!listener || !udp) throw std::runtime_error("test inbound: cannot listen on 127.0.0.1");
  listener_ = *listener;
  udp_ = *udp;
  tcp_port_ = listener_->local_addr()->port;
  udp_port_ = udp_->local_addr()->port;
  // The loops copy these ports into each metadata record, so they must be stored before the spawns
  // below.
  shared_->tcp_port = tcp_port_;
  shared_->udp_port = udp_port_;
  accept_task_ = runtime.spawn(accept_loop(shared_, listener_));
  receive_task_ = runtime.spawn(receive_loop(shared_, udp_));
}

TestInbound::~TestInbound() { close(); }

// Does not wait for the loops: each returns when its accept or read fails.
void TestInbound::close() {
  (void)listener_->close();
  (void)udp_->close();
}

std::vector<base::SocketAddr> TestInbound::reply_sources() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reply_sources;
}

namespace {

constant::Metadata build_metadata(const InboundTarget& target, constant::NetworkKind network,
                                  const base::SocketAddr& source, std::uint16_t inbound_port) {
  constant::Metadata md;
  md.network = network;
  md.type = target.type;
  md.source_ip = source.ip;
  md.source_port = source.port;
  md.inbound_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.inbound_port = inbound_port;
  md.inbound_name = "test-inbound";
  md.host = target.host;
  md.destination_ip = target.ip;
  md.destination_port = target.port;
  // Runs last, so it can override any field set above; an amend that sets `destination_port` wins
  // over `target.port`.
  if (target.amend) target.amend(md);
  return md;
}

}  // namespace

constant::Metadata TestInbound::metadata_for(constant::NetworkKind network, const base::SocketAddr& source,
                                             std::uint16_t inbound_port) const {
  return build_metadata(shared_->target, network, source, inbound_port);
}

io::Task<> TestInbound::accept_loop(std::shared_ptr<Shared> shared, net::SharedStreamListener listener) {
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    auto md = build_metadata(shared->target, constant::NetworkKind::Tcp, accepted->second, shared->tcp_port);
    shared->handler->handle_tcp(std::move(accepted->first), md);
  }
}

io::Task<> TestInbound::receive_loop(std::shared_ptr<Shared> shared, net::SharedNetPacketConn socket) {
  // Larger than any UDP payload, so no datagram is cut short.
  base::Bytes buf(65536);
  for (;;) {
    auto r = co_await socket->read_from(buf);
    if (!r) co_return;
    auto [n, source] = *r;
    auto md = build_metadata(shared->target, constant::NetworkKind::Udp, source, shared->udp_port);
    // Weak: a session keeps its newest packet, and the handler behind
    // `shared` keeps the sessions.
    auto note = [weak = std::weak_ptr<Shared>(shared)](const base::SocketAddr& from) {
      const std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      std::lock_guard lock(shared->mutex);
      shared->reply_sources.push_back(from);
    };
    // The packet gets its own copy of the `n` bytes received, because the next read overwrites
    // `buf` while the handler may still hold the packet.
    shared->handler->handle_udp(
        std::make_unique<TestPacket>(socket, base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                                     source, std::move(note)),
        md);
  }
}

}  // namespace vexa::testing

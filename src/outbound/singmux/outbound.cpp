/*
 * Carries TCP and UDP connections as streams of one shared session over the wrapped outbound. Both
 * dial paths turn the metadata into a destination address and go through open_stream, which reuses
 * the session or has connect_session build one under the session lock. TCP streams are wrapped as
 * they are, while UDP streams get a packet connection that frames each datagram with its address
 * and length.
 */
#include "outbound/singmux/outbound.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/wire.hpp"
#include "io/with_timeout.hpp"
#include "mux/singmux/session.hpp"
#include "outbound/conn.hpp"
#include "proto/markers.hpp"
#include "proto/socks/addr.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::singmux {

namespace asio = io::asio;
namespace codec = proto::singmux;

namespace {

// UDP over one stream: each packet is its address, a 16-bit length and
// the payload.
class SingMuxPacketConn final : public io::PacketConn {
 public:
  explicit SingMuxPacketConn(io::StreamConnPtr stream) : stream_(std::move(stream)) {}

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override {
    auto got = co_await wait_read_packet();
    if (!got) co_return base::fail(std::move(got.error()));
    auto& [payload, from] = *got;
    // The packet has already been taken off the stream, so one too large for the caller's buffer
    // is lost; the next read starts at the following packet.
    if (payload.len() > buf.free_len()) co_return base::fail(base::BaseError::message("short buffer"));
    std::copy_n(payload.data().begin(), payload.len(), buf.free_bytes().begin());
    buf.extend(payload.len());
    co_return std::move(from);
  }

  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override {
    // Held for the whole packet: two readers sharing the stream would otherwise take parts of each
    // other's address, length or payload.
    auto guard = co_await read_lock_.lock();
    base::Bytes scratch(proto::socks::kMaxAddrLen);
    auto addr = co_await stream::socks5::read_addr(*stream_, scratch);
    if (!addr) co_return base::fail(std::move(addr.error()));
    std::array<std::uint8_t, 2> len{};
    if (auto ok = co_await stream::read_full(*stream_, len); !ok) co_return base::fail(std::move(ok.error()));
    const std::size_t n = base::wire::load_be16(len);
    // The length has 16 bits, so a packet allocates at most 65535 payload bytes.
    io::Buffer payload = io::Buffer::with_size(n);
    if (n > 0) {
      if (auto ok = co_await stream::read_full(*stream_, payload.free_bytes().first(n)); !ok) {
        co_return base::fail(std::move(ok.error()));
      }
      payload.extend(n);
    }
    // Decoded only after the payload has been read, so an address that fails to decode still
    // leaves the stream at the start of the next packet.
    auto from = SocksAddr::decode_at(*addr, 0);
    if (!from) co_return base::fail(std::move(from.error()));
    if (from->second != addr->size())
      co_return base::fail(base::BaseError::message("trailing bytes after socks5 address"));
    co_return std::pair{std::move(payload), std::move(from->first)};
  }

  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override {
    // Keeps frames whole when several tasks send, and guards the first-write flag. Reads have
    // their own lock, so a reader waiting for data does not hold up writers.
    auto guard = co_await write_lock_.lock();
    const bool first = !first_write_done_;
    first_write_done_ = true;
    // An empty first packet succeeds without sending anything. Later empty packets do go out, as
    // an address with length 0.
    if (first && buf.empty()) co_return Result<>{};
    auto addr = dest.to_bytes();
    if (!addr) co_return base::fail(std::move(addr.error()));
    const auto frame = codec::encode_packet(*addr, buf.data());
    auto ok = co_await stream::write_all(*stream_, frame);
    if (!ok && ok.error().is(base::BaseError::Kind::Closed)) {
      co_return base::fail(base::BaseError::message("singmux udp: write returned 0 (carrier closed)"));
    }
    co_return ok;
  }

  // Takes neither lock, so it can be called while a read is holding one.
  Result<> close() override { return stream_->close(); }
  std::optional<base::SocketAddr> local_addr() const override { return stream_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return stream_->remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return stream_->set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return stream_->set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return stream_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return stream_->as_close_write(); }

 private:
  io::StreamConnPtr stream_;
  net::FairLock read_lock_;
  net::FairLock write_lock_;
  bool first_write_done_ = false;  // under write_lock_
};

Result<base::Bytes> destination_of(const Metadata& m, bool udp) {
  if (udp && m.network == constant::NetworkKind::Udp && m.destination_ip) {
    return SocksAddr::from_ip(m.destination_ip->unmap(), m.destination_port).to_bytes();
  }
  return SocksAddr::from_host_port(m.to_string(), m.destination_port).to_bytes();
}

}  // namespace

SingMuxOutbound::~SingMuxOutbound() {
  // No lock is needed: callers keep the outbound alive until their operations have ended, so none
  // can still be using session_.
  if (session_) session_->close();
}

ProxyInfo SingMuxOutbound::proxy_info() const {
  ProxyInfo info = inner_->proxy_info();
  info.smux = true;
  return info;
}

io::Task<OutboundResult<std::shared_ptr<mux::MuxClientSession>>> SingMuxOutbound::connect_session() {
  auto ex = co_await asio::this_coro::executor;
  // The outbound and executor are parameters rather than captures: parameters are kept in the
  // coroutine's own frame, while captures would live in the lambda object. The shared pointer also
  // keeps the outbound alive for as long as the attempt runs.
  auto attempt = [](std::shared_ptr<SingMuxOutbound> self,
                    asio::any_io_executor ex) -> io::Task<OutboundResult<std::shared_ptr<mux::MuxClientSession>>> {
    Metadata carrier;
    // The wrapped outbound is asked for the marker address, not for a real destination; those are
    // named later, stream by stream.
    carrier.host = std::string(proto::markers::kSingMuxHost);
    carrier.destination_port = proto::markers::kSingMuxPort;
    auto conn = co_await self->inner_->dial_context(std::move(carrier));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    io::StreamConnPtr dialled = std::move(*conn);
    auto started = co_await mux::singmux::start_client_session(std::move(dialled), self->settings_.protocol,
                                                               self->settings_.padding, self->rand_);
    if (!started) co_return outbound_fail(std::move(started.error()));
    auto session =
        co_await mux::singmux::client_session(std::move(*started), self->settings_.protocol, ex, self->runtime_);
    if (!session) co_return outbound_fail(std::move(session.error()));
    co_return std::move(*session);
  };
  // One time limit covers the dial, the session request and the handshake. An empty result means
  // it ran out; an error from one of the steps arrives inside the result and is returned unchanged
  // below.
  auto done = co_await io::with_timeout(attempt(shared_from_this(), ex), settings_.connect_timeout, *runtime_);
  if (!done) co_return outbound_fail(base::BaseError::message("singmux: physical dial timeout 5s"));
  co_return std::move(*done);
}

io::Task<OutboundResult<io::StreamConnPtr>> SingMuxOutbound::open_stream(base::Bytes dest, bool udp, bool packet_addr) {
  OutboundError last;
  // Two passes at most. A failed connect uses up a pass just as a failed open does, and the error
  // of the last pass is the one returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<mux::MuxClientSession> session;
    {
      // Stays held while a new session is being connected, so dials arriving meanwhile wait and
      // share it instead of each dialling their own.
      auto guard = co_await session_lock_.lock();
      if (!session_ || session_->is_closed()) {
        session_.reset();
        auto fresh = co_await connect_session();
        if (!fresh) {
          last = std::move(fresh.error());
          continue;
        }
        session_ = std::move(*fresh);
      }
      // The copy lets the stream be opened outside the lock and keeps the session alive even if
      // another task resets session_.
      session = session_;
    }
    // dest is passed without being moved, since the second pass needs it again.
    auto stream = co_await session->open_stream(dest, udp, packet_addr);
    if (stream) co_return std::move(*stream);
    {
      auto guard = co_await session_lock_.lock();
      // Another task may already have put a fresh session in place; only the one that failed here
      // is dropped.
      if (session_ == session) session_.reset();
    }
    session->close();
    last = std::make_shared<const base::BaseError>(std::move(stream.error()));
  }
  if (!last) co_return outbound_fail(base::BaseError::message("singmux: open stream failed"));
  co_return std::unexpected(std::move(last));
}

io::Task<OutboundResult<OutboundConnPtr>> SingMuxOutbound::dial_context(Metadata metadata) {
  auto dest = destination_of(metadata, false);
  if (!dest) co_return outbound_fail(std::move(dest.error()));
  auto stream = co_await open_stream(std::move(*dest), false, false);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return ChainedConn::create(std::move(*stream), *this, runtime_);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> SingMuxOutbound::listen_packet_context(Metadata metadata) {
  // With only_tcp the session is not touched, and the connection returned is the wrapped
  // outbound's own.
  if (settings_.only_tcp) co_return co_await inner_->listen_packet_context(std::move(metadata));
  auto dest = destination_of(metadata, true);
  if (!dest) co_return outbound_fail(std::move(dest.error()));
  // The second flag asks for an address with every packet, which is the framing SingMuxPacketConn
  // reads and writes; the two must change together.
  auto stream = co_await open_stream(std::move(*dest), true, true);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto conn = std::make_shared<SingMuxPacketConn>(std::move(*stream));
  co_return ChainedPacketConn::create(std::move(conn), resolve_host_policy(), *this, runtime_);
}

}  // namespace vexa::outbound::singmux

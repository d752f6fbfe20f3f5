#include "outbound/direct.hpp"

#include "rt/dial_guard.hpp"

namespace vexa::outbound {

namespace {
constexpr std::size_t kPacketBufferSize = 16384;
}

io::Task<OutboundResult<OutboundConnPtr>> Direct::dial_context(Metadata metadata) {
  // A plain function: only the address text goes into the dial's frame,
  // not a copy of the whole metadata.
  return dial_address(metadata.remote_address(), metadata.source_ip);
}

io::Task<OutboundResult<OutboundConnPtr>> Direct::dial_address(std::string address,
                                                               std::optional<base::IpAddr> source) {
  // Named arguments, the admission too: co_await temporaries (README).
  std::string network = "tcp";
  rt::DialResult<io::StreamConnPtr> stream;
  if (guard_) {
    rt::DialAdmission admission{guard_, std::move(source)};
    stream = co_await base_.dialer->dial_admitted(std::move(network), std::move(address), std::move(admission));
  } else {
    stream = co_await base_.dialer->dial_context(std::move(network), std::move(address));
  }
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return ChainedConn::create(std::move(*stream), *this, base_.runtime);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> Direct::listen_packet_context(Metadata metadata) {
  // A plain function: the metadata stays out of the coroutine frame, whose
  // block the allocator may hand to a frame that lives as long as the session.
  std::optional<base::SocketAddr> hint;
  if (metadata.destination_ip) hint = base::SocketAddr{metadata.destination_ip->unmap(), metadata.destination_port};
  const bool off_loopback = guard_ && rt::is_off_loopback(metadata.source_ip);
  return listen_packet(hint, off_loopback);
}

io::Task<OutboundResult<OutboundPacketConnPtr>> Direct::listen_packet(std::optional<base::SocketAddr> hint,
                                                                      bool off_loopback) {
  std::string network = "udp";
  std::string local;
  auto socket = co_await base_.dialer->listen_packet(std::move(network), std::move(local), hint);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto raw = std::make_shared<RawPacketConn>(std::move(*socket), off_loopback);
  co_return ChainedPacketConn::create(std::move(raw), resolve_host_policy(), *this, base_.runtime);
}

io::Task<Result<SocksAddr>> RawPacketConn::read_packet(io::Buffer& buf) {
  auto got = co_await inner_->read_from(buf.free_bytes());
  if (!got) co_return base::fail(std::move(got.error()));
  buf.extend(got->first);
  co_return SocksAddr::from_socket_addr(got->second);
}

io::Task<Result<std::pair<io::Buffer, SocksAddr>>> RawPacketConn::wait_read_packet() {
  for (;;) {
    auto ready = co_await inner_->wait_readable();
    if (!ready) co_return base::fail(std::move(ready.error()));
    // Nothing: another reader took it first, or the deadline moved.
    if (auto got = try_read_packet()) co_return std::move(*got);
  }
}

std::optional<Result<std::pair<io::Buffer, SocksAddr>>> RawPacketConn::try_read_packet() {
  // The buffer is taken only once a datagram waits, so that an idle
  // session's read holds none. On failure it goes back to its pool as it
  // leaves scope.
  auto buf = io::Buffer::with_size(kPacketBufferSize);
  auto got = inner_->try_read_from(buf.free_bytes());
  if (!got) return std::nullopt;
  if (!*got) return base::fail(std::move(got->error()));
  buf.extend((*got)->first);
  return std::pair{std::move(buf), SocksAddr::from_socket_addr((*got)->second)};
}

Result<> RawPacketConn::set_deadline(io::OptDuration d) {
  auto r = inner_->set_deadline(d);
  inner_->wake_readable_waits();
  return r;
}

Result<> RawPacketConn::set_read_deadline(io::OptDuration d) {
  auto r = inner_->set_read_deadline(d);
  inner_->wake_readable_waits();
  return r;
}

io::Task<Result<>> RawPacketConn::write_packet(io::Buffer buf, SocksAddr dest) {
  // `buf` returns to its pool when this operation ends, whatever the path.
  const auto target = dest.unmap().socket_addr();
  if (!target) co_return base::fail(base::BaseError::message("raw packet conn does not support domain destination"));
  if (off_loopback_ && rt::is_loopback_or_unspecified(target->ip)) {
    co_return base::fail(base::BaseError::message("raw packet conn: " + target->to_string() +
                                                  " is on this host's loopback, refused for this client"));
  }
  // Most sends find room in the socket at once: no wait, no further frames.
  // An empty datagram counts 0 either way, so it always takes the wait path.
  if (buf.len() > 0) {
    auto now = inner_->try_write_to(buf.data(), *target);
    if (!now) co_return base::fail(std::move(now.error()));
    if (*now > 0) co_return Result<>{};
  }
  auto sent = co_await inner_->write_to(buf.data(), *target);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return Result<>{};
}

}  // namespace vexa::outbound

/*
 * Carries UDP between the reader and the tunnel. SystemUdpSource takes queued datagrams from the
 * channel and wraps each in a SystemUdpPacket, which keeps the client's header as a template. Its
 * write_back has build_udp_reply make a complete IP packet from that template, pushes it to lane B
 * of the write queue and wakes the writer. Packets hold their own share of the reply path, so they
 * do not depend on the source.
 */
#include "tun_system/udp_path.hpp"

#include <algorithm>
#include <cstring>

#include "base/wire.hpp"
#include "proto/ip/packet.hpp"
#include "tun_system/write_queue.hpp"

namespace vexa::tun_system {

namespace {

namespace wire = base::wire;
using proto::ip::address_bytes;

constexpr std::size_t kUdpReplyHeader = 8;

std::unexpected<UdpReplyError> udp_reply_refused(UdpReplyError::Kind kind, std::size_t total = 0) {
  return std::unexpected(UdpReplyError{.kind = kind, .total = total});
}

// The checksum field is zeroed because the checksum is computed over the header with that field as
// zero. Callers have bounded n, so n + 8 fits in 16 bits.
void fill_udp_header(base::ByteSpan udp, const base::SocketAddr& from, const base::SocketAddr& to, std::size_t n) {
  wire::store_be16(udp, from.port);
  wire::store_be16(udp.subspan(2), to.port);
  wire::store_be16(udp.subspan(4), static_cast<std::uint16_t>(n + kUdpReplyHeader));
  wire::store_be16(udp.subspan(6), 0);
}

}  // namespace

std::string UdpReplyError::debug() const {
  if (kind == Kind::PayloadTooLarge) return "PayloadTooLarge { total: " + std::to_string(total) + " }";
  return "FamilyMismatch";
}

std::expected<base::Bytes, UdpReplyError> build_udp_reply(const UdpDatagram& datagram, base::ConstByteSpan payload,
                                                          const base::SocketAddr& from, std::uint16_t ipv4_id) {
  const std::size_t n = payload.size();
  const base::SocketAddr& to = datagram.client;
  if (!datagram.ipv6) {
    if (!from.ip.is_v4() || !to.ip.is_v4()) return udp_reply_refused(UdpReplyError::Kind::FamilyMismatch);
    // The template covers the IP and UDP headers, 28 bytes as the reader makes it. A payload of
    // 100 gives total 128, h = 20 and a UDP length of 108. The largest payload is 65507; one byte
    // more gives 65536 and is refused.
    const std::size_t template_len = datagram.header_len;
    const std::size_t total = template_len + n;
    if (total > 65535) return udp_reply_refused(UdpReplyError::Kind::PayloadTooLarge, total);
    base::Bytes out(total);
    std::memcpy(out.data(), datagram.header.data(), template_len);
    const std::size_t h = template_len - kUdpReplyHeader;
    const auto src = address_bytes(from.ip);
    const auto dst = address_bytes(to.ip);
    std::copy(src.begin(), src.end(), out.begin() + 12);
    std::copy(dst.begin(), dst.end(), out.begin() + 16);
    base::ByteSpan bytes(out);
    fill_udp_header(bytes.subspan(h), from, to, n);
    if (n > 0) std::memcpy(out.data() + template_len, payload.data(), n);
    // Length and identification go in before the header checksum, which covers them, just as the
    // payload is copied before the UDP checksum.
    wire::store_be16(bytes.subspan(2), static_cast<std::uint16_t>(total));
    wire::store_be16(bytes.subspan(4), ipv4_id);
    wire::store_be16(bytes.subspan(h + 6), proto::ip::udp_checksum(bytes.subspan(h), src, dst));
    wire::store_be16(bytes.subspan(10), proto::ip::ipv4_header_checksum(bytes, h));
    return out;
  }
  if (!from.ip.is_v6() || !to.ip.is_v6()) return udp_reply_refused(UdpReplyError::Kind::FamilyMismatch);
  // The IPv6 length field leaves out the fixed 40-byte header, so the limit is on UDP header plus
  // payload: 65527 + 8 = 65535 fits, 65528 is refused with total 65536.
  if (n >= 65528) return udp_reply_refused(UdpReplyError::Kind::PayloadTooLarge, n + kUdpReplyHeader);
  // 40 bytes of IPv6 header and 8 of UDP; the UDP checksum therefore lies at 40 + 6 = 46.
  base::Bytes out(n + 48);
  std::memcpy(out.data(), datagram.header.data(), 8);
  const auto src = address_bytes(from.ip);
  const auto dst = address_bytes(to.ip);
  std::copy(src.begin(), src.end(), out.begin() + 8);
  std::copy(dst.begin(), dst.end(), out.begin() + 24);
  base::ByteSpan bytes(out);
  wire::store_be16(bytes.subspan(4), static_cast<std::uint16_t>(n + kUdpReplyHeader));
  fill_udp_header(bytes.subspan(40), from, to, n);
  if (n > 0) std::memcpy(out.data() + 48, payload.data(), n);
  wire::store_be16(bytes.subspan(46), proto::ip::udp_checksum(bytes.subspan(40), src, dst));
  return out;
}

// next_id_ reads the member, not the moved-from parameter, which relies on datagram_ being
// declared first. For IPv4, bytes 4 and 5 are the client's identification, so replies count up
// from it and wrap after 65535; IPv6 replies ignore the value.
SystemUdpPacket::SystemUdpPacket(UdpDatagram datagram, UdpReplyPath path)
    : datagram_(std::move(datagram)),
      path_(std::move(path)),
      next_id_(wire::load_be16(base::ConstByteSpan(datagram_.header).subspan(4))) {}

// Each call uses up an identification, even when the reply is then refused. Relaxed order is
// enough, since concurrent calls need distinct numbers and nothing else.
base::Result<> SystemUdpPacket::write_back(base::ConstByteSpan payload, const base::SocketAddr& from) {
  auto packet = build_udp_reply(datagram_, payload, from, next_id_.fetch_add(1, std::memory_order_relaxed));
  if (!packet) return base::fail(base::message("udp write_back: " + packet.error().debug()));
  PushResult pushed = path_.queue->push(WriteLane::B, true, base::PooledBuf(std::move(*packet), {}));
  switch (pushed.status) {
    case PushStatus::Pushed: path_.items->wake(); return {};
    case PushStatus::Full: return {};
    case PushStatus::Closed: break;
  }
  return base::fail(base::BaseError::closed());
}

SystemUdpSource::SystemUdpSource(UdpChannelPtr channel, UdpReplyPath path)
    : channel_(std::move(channel)), path_(std::move(path)) {}

io::Task<std::expected<tun::ReceivedDatagram, base::BaseError>> SystemUdpSource::recv() {
  if (closed()) co_return std::unexpected(base::BaseError::closed());
  auto guard = co_await lock_.lock();
  std::optional<UdpDatagram> item;
  for (;;) {
    // Checked again on every turn, because close() may have run while this call waited for the
    // lock or for a datagram.
    if (closed()) co_return std::unexpected(base::BaseError::closed());
    item = co_await channel_->recv_or(*close_waker_);
    if (item) break;
    // The channel ended: the reader is gone.
    if (channel_->closed() && channel_->size() == 0) co_return std::unexpected(base::BaseError::closed());
  }
  tun::ReceivedDatagram received{.source = item->client, .packet = {}, .destination = item->destination};
  // Moves the item away, so the addresses had to be copied out above.
  received.packet = std::make_shared<SystemUdpPacket>(std::move(*item), path_);
  co_return received;
}

std::optional<base::BaseError> SystemUdpSource::close() {
  // The flag is set before the wake-up, so a woken receiver finds it. Callers queued on the lock
  // see it on their turn.
  closed_.store(true, std::memory_order_release);
  close_waker_->wake();
  return std::nullopt;
}

}  // namespace vexa::tun_system

/*
 * Turns one byte stream into datagrams and back. A received frame is a fixed-size head, which
 * gives the source and payload length, followed by the payload. Both read methods go through
 * read_frame, while a write builds its frame in memory and sends it without taking the read lock.
 */
#include "outbound/trusttunnel/packet_conn.hpp"

#include <algorithm>
#include <array>

#include "proto/trusttunnel/udp_frame.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::trusttunnel {

namespace frame = proto::trusttunnel;

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> TrustTunnelPacketConn::read_frame() {
  // Held until the coroutine returns: a second reader let in between head and payload would take
  // payload bytes for a head.
  auto held = co_await read_lock_.lock();
  std::array<std::uint8_t, frame::kRecvHeader> head_bytes{};
  if (auto got = co_await stream::read_full(*inner_, head_bytes); !got) co_return base::fail(std::move(got.error()));
  auto head = frame::decode_head(head_bytes);
  if (!head) co_return base::fail(std::move(head.error()));
  // At most one datagram: the length was checked before this allocation.
  auto payload = io::Buffer::with_size(head->payload_length);
  if (auto got = co_await stream::read_full(*inner_, payload.free_bytes().first(head->payload_length)); !got)
    co_return base::fail(std::move(got.error()));
  payload.extend(head->payload_length);
  co_return std::pair{std::move(payload), std::move(head->source)};
}

io::Task<base::Result<base::SocksAddr>> TrustTunnelPacketConn::read_packet(io::Buffer& buf) {
  auto got = co_await read_frame();
  if (!got) co_return base::fail(std::move(got.error()));
  if (buf.free_len() == 0) co_return base::fail(base::BaseError::short_buffer());
  const auto payload = got->first.data();
  // A 1400-byte payload with 1000 bytes free gives 1000; the other 400 are dropped with the frame.
  const std::size_t n = std::min(payload.size(), buf.free_len());
  std::copy_n(payload.begin(), n, buf.free_bytes().begin());
  buf.extend(n);
  co_return std::move(got->second);
}

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> TrustTunnelPacketConn::wait_read_packet() {
  co_return co_await read_frame();
}

io::Task<base::Result<>> TrustTunnelPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  auto framed = frame::encode_frame(dest, buf.data());
  // The frame is already built, so the payload buffer is released before the write can suspend.
  buf = io::Buffer();
  if (!framed) co_return base::fail(std::move(framed.error()));
  co_return co_await stream::write_all(*inner_, *framed);
}

}  // namespace vexa::outbound::trusttunnel

/*
 * Carries datagrams over one stream, framing them on the way out and parsing them on the way in.
 * What a single read returns is taken as one frame; several reads are not joined. read_packet is
 * wait_read_packet followed by a copy into the caller's buffer.
 */
#include "outbound/snell/packet_conn.hpp"

#include <algorithm>

#include "proto/snell/head.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::snell {

namespace snellproto = proto::snell;

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> SnellPacketConn::wait_read_packet() {
  io::Buffer buf = io::Buffer::with_size(kDatagramSize);
  auto n = co_await inner_->read(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  buf.extend(*n);
  auto response = snellproto::parse_udp_response(buf.data());
  if (!response) co_return base::fail(snellproto::udp_conn_error(response.error()));
  // Skips the frame head in place, so the returned buffer starts at the payload without another
  // copy.
  buf.advance(response->payload_offset);
  co_return std::pair{std::move(buf), std::move(response->source)};
}

io::Task<base::Result<base::SocksAddr>> SnellPacketConn::read_packet(io::Buffer& buf) {
  auto got = co_await wait_read_packet();
  if (!got) co_return base::fail(std::move(got.error()));
  const base::ConstByteSpan payload = got->first.data();
  // An empty datagram succeeds even when the caller's buffer has no room left.
  if (!payload.empty()) {
    if (buf.free_len() == 0) co_return base::fail(base::BaseError::short_buffer());
    const std::size_t n = std::min(payload.size(), buf.free_len());
    std::copy_n(payload.begin(), n, buf.free_bytes().begin());
    buf.extend(n);
  }
  co_return std::move(got->second);
}

io::Task<base::Result<>> SnellPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  auto socks = dest.to_bytes();
  if (!socks) co_return base::fail(std::move(socks.error()));
  const base::Bytes head = snellproto::udp_frame_head(*socks);
  // The head is repeated in every frame, so its length decides how much payload fits beside it.
  const std::size_t piece = snellproto::udp_piece_len(head.size());
  base::ConstByteSpan rest = buf.data();
  base::Bytes frame;
  // An empty datagram is one frame too.
  do {
    // With a piece of 1000 bytes, a payload of 2500 goes out as 1000, 1000 and 500. A failed write
    // ends the loop, with the earlier frames already sent.
    const std::size_t n = std::min(rest.size(), piece);
    frame.assign(head.begin(), head.end());
    frame.insert(frame.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    if (auto sent = co_await stream::write_all(*inner_, frame); !sent) co_return sent;
  } while (!rest.empty());
  co_return base::Result<>{};
}

}  // namespace vexa::outbound::snell

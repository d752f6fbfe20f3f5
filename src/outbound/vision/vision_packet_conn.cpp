/*
 * Carries datagrams over a byte stream, each as its length and then its payload. Both read methods
 * take the read lock, get the length from read_length and then read exactly that many bytes, so a
 * finished read leaves the stream at the start of the next length. Writing joins the two pieces in
 * one buffer.
 */
#include "outbound/vision/vision_packet_conn.hpp"

#include <array>
#include <limits>

#include "base/wire.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::vision {

using base::BaseError;

io::Task<Result<std::size_t>> VisionPacketConn::read_length() {
  std::array<std::uint8_t, 2> length{};
  auto got = co_await stream::read_full(*conn_, length);
  if (!got) co_return base::fail(std::move(got.error()));
  co_return base::wire::load_be16(length);
}

io::Task<Result<base::SocksAddr>> VisionPacketConn::read_packet(base::Buffer& buf) {
  auto turn = co_await read_lock_.lock();
  auto length = co_await read_length();
  if (!length) co_return base::fail(std::move(length.error()));
  // The payload is taken off the stream even when it does not fit, or the next call would read its
  // first two bytes as a length. With 1000 bytes free and a length of 1500, all 1500 are read and
  // thrown away.
  if (buf.free_len() < *length) {
    base::Bytes dropped(*length);
    auto skipped = co_await stream::read_full(*conn_, dropped);
    if (!skipped) co_return base::fail(std::move(skipped.error()));
    co_return base::fail(BaseError::short_buffer());
  }
  auto got = co_await stream::read_full(*conn_, buf.free_bytes().first(*length));
  if (!got) co_return base::fail(std::move(got.error()));
  buf.extend(*length);
  co_return destination_;
}

io::Task<Result<std::pair<base::Buffer, base::SocksAddr>>> VisionPacketConn::wait_read_packet() {
  auto turn = co_await read_lock_.lock();
  auto length = co_await read_length();
  if (!length) co_return base::fail(std::move(length.error()));
  // Allocated once the length is known, so this path has no short-buffer case.
  base::Buffer packet = base::Buffer::with_size(*length);
  auto got = co_await stream::read_full(*conn_, packet.free_bytes().first(*length));
  if (!got) co_return base::fail(std::move(got.error()));
  packet.extend(*length);
  co_return std::pair{std::move(packet), destination_};
}

io::Task<Result<>> VisionPacketConn::write_packet(base::Buffer buf, base::SocksAddr /*dest*/) {
  const base::ConstByteSpan payload = buf.data();
  if (payload.size() > std::numeric_limits<std::uint16_t>::max()) {
    co_return base::fail(
        BaseError::message("vless vision udp: datagram too large: " + std::to_string(payload.size()) + " > 65535"));
  }
  // One write for both pieces keeps another writer's datagram from landing between them. A
  // 300-byte payload goes out as 01 2C and then the 300 bytes.
  base::Bytes framed;
  base::WireWriter(framed).be16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
  auto sent = co_await conn_->write(framed);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return Result<>{};
}

}  // namespace vexa::outbound::vision

/*
 * Takes a received header block apart and builds Keep and End frames, leaving the address form to
 * the xudp codec. The length that opens a frame counts only the header block, so neither itself
 * nor the data length and data behind it.
 */
#include "proto/muxcool/frame.hpp"

#include "base/wire.hpp"

namespace vexa::proto::muxcool {

std::expected<FrameHeader, HeaderError> decode_header_block(base::ConstByteSpan block) {
  if (block.size() < kMinHeaderBlock) return std::unexpected(HeaderError::Short);
  FrameHeader h;
  h.session_id = base::wire::load_be16(block);
  h.status = block[2];
  h.option = block[3];
  // A 4-byte block ends at the option. With a fifth byte an address must follow the network, so a
  // block of exactly 5 bytes gives BadAddress; the no-address forms pass and leave h.addr empty.
  if (block.size() > kMinHeaderBlock) {
    h.network = block[4];
    auto addr = xudp::decode_addr(block.subspan(5));
    if (!addr) return std::unexpected(HeaderError::BadAddress);
    h.addr = std::move(addr->socks);
  }
  return h;
}

void encode_keep_header(base::ByteSpan out, std::uint16_t session_id, std::size_t len) {
  base::wire::store_be16(out, 4);
  base::wire::store_be16(out.subspan(2), session_id);
  out[4] = static_cast<std::uint8_t>(Status::Keep);
  out[5] = xudp::option::kData;
  base::wire::store_be16(out.subspan(6), static_cast<std::uint16_t>(len));
}

base::Bytes end_frame(std::uint16_t session_id, bool error) {
  base::Bytes out;
  base::WireWriter(out)
      .be16(4)
      .be16(session_id)
      .u8(static_cast<std::uint8_t>(Status::End))
      .u8(error ? xudp::option::kError : 0);
  return out;
}

base::Bytes udp_keep_frame(std::uint16_t session_id, base::ConstByteSpan source, base::ConstByteSpan payload) {
  auto addr = xudp::encode_addr(source);
  const std::size_t addr_len = addr ? addr->size() : 0;
  base::Bytes out;
  out.reserve(2 + 5 + addr_len + 2 + payload.size());
  base::WireWriter w(out);
  // 5 is id, status, option and network: an IPv4 source takes 7 address bytes, so the length is
  // 12. Without an address the network byte goes too, leaving 4.
  w.be16(static_cast<std::uint16_t>(addr ? 5 + addr_len : 4)).be16(session_id);
  w.u8(static_cast<std::uint8_t>(Status::Keep)).u8(xudp::option::kData);
  if (addr) w.u8(static_cast<std::uint8_t>(Network::Udp)).bytes(*addr);
  w.be16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
  return out;
}

}  // namespace vexa::proto::muxcool

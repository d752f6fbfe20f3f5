/*
 * Wraps and unwraps the SOCKS5 UDP header around a payload, and makes the shared SOCKS error
 * values.
 */
#include "proto/socks5.hpp"

#include "base/wire.hpp"

namespace vexa::proto {

namespace socks5 {

// The minimum of 5 covers the three bytes read unchecked here and the start of an address.
// Fragments are refused, not reassembled. With an IPv4 address the address bytes are 3 to 9 and
// the payload starts at 10. The address is copied, but the payload is a view, so the datagram must
// outlive it.
Result<std::pair<Bytes, ConstByteSpan>> decode_udp_packet(ConstByteSpan datagram) {
  if (datagram.size() < 5) return base::fail(BaseError::message("insufficient length of packet"));
  base::WireReader in(datagram);
  const std::uint16_t reserved = *in.be16();
  const std::uint8_t fragment = *in.u8();
  if (reserved != 0) return base::fail(BaseError::message("reserved fields should be zero"));
  if (fragment != 0) return base::fail(BaseError::message("discarding fragmented payload"));
  const std::size_t at = in.pos();
  if (!socks::read_addr_parts(in)) return base::fail(BaseError::message("failed to read UDP header"));
  const auto addr = datagram.subspan(at, in.pos() - at);
  return std::pair{Bytes(addr.begin(), addr.end()), in.rest()};
}

// `addr` goes in as given; apart from being non-empty, its form is the caller's duty.
Result<Bytes> encode_udp_packet(ConstByteSpan addr, ConstByteSpan payload) {
  if (addr.empty()) return base::fail(BaseError::message("address is invalid"));
  Bytes out;
  out.reserve(3 + addr.size() + payload.size());
  base::WireWriter(out).be16(0).u8(0).bytes(addr).bytes(payload);
  return out;
}

BaseError auth_failed() { return BaseError::message("auth failed"); }

BaseError socks_error(std::uint8_t reply_code) {
  return BaseError::message("SOCKS error: " + std::to_string(reply_code));
}

}  // namespace socks5
}  // namespace vexa::proto

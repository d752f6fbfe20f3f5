/*
 * Writes Trojan request headers and UDP frames, and reads the head of a received frame. A frame is
 * address, 16-bit big-endian length, CRLF and chunk, so packets can follow each other on one byte
 * stream. Decoding works on whatever bytes have arrived and distinguishes a bad head from one that
 * is still incomplete.
 */
#include "proto/trojan/trojan.hpp"

#include <algorithm>

#include "base/wire.hpp"
#include "proto/socks/addr.hpp"

namespace vexa::proto::trojan {

namespace {

constexpr std::uint8_t kCrLf[] = {0x0D, 0x0A};

// The length field has 16 bits, so a chunk must not exceed 65535 bytes.
void put_frame(base::WireWriter& w, ConstByteSpan addr, ConstByteSpan chunk) {
  w.bytes(addr).be16(static_cast<std::uint16_t>(chunk.size())).bytes(kCrLf).bytes(chunk);
}

}  // namespace

Bytes encode_request_header(ConstByteSpan password_field, std::uint8_t command, ConstByteSpan addr,
                            ConstByteSpan payload) {
  Bytes out;
  // The 5 covers two CRLF pairs and the command byte.
  out.reserve(password_field.size() + 5 + addr.size() + payload.size());
  base::WireWriter w(out);
  w.bytes(password_field).bytes(kCrLf).u8(command).bytes(addr).bytes(kCrLf).bytes(payload);
  return out;
}

Bytes encode_udp_frame(ConstByteSpan addr, ConstByteSpan chunk) {
  Bytes out;
  out.reserve(addr.size() + chunk.size() + 4);
  base::WireWriter w(out);
  put_frame(w, addr, chunk);
  return out;
}

Bytes encode_udp_packets(ConstByteSpan addr, ConstByteSpan payload) {
  // An empty payload also takes this path and still produces one frame, with length 0.
  if (payload.size() <= kMaxUdpPayload) return encode_udp_frame(addr, payload);
  // Rounds up, so a payload one byte over the limit makes two frames, the second holding a single
  // byte. Every frame repeats the address.
  const std::size_t frames = (payload.size() + kMaxUdpPayload - 1) / kMaxUdpPayload;
  Bytes out;
  out.reserve(payload.size() + frames * (addr.size() + 4));
  base::WireWriter w(out);
  for (std::size_t at = 0; at < payload.size(); at += kMaxUdpPayload)
    put_frame(w, addr, payload.subspan(at, std::min(kMaxUdpPayload, payload.size() - at)));
  return out;
}

// For a prefix too short to decide, the answer is the number of bytes needed to learn more, not
// the full address length.
std::optional<std::size_t> frame_addr_len(ConstByteSpan prefix) {
  if (prefix.empty()) return 1;
  // A name's length byte is needed before its end is known.
  if (prefix[0] == socks::kAtypDomain && prefix.size() < 2) return 2;
  return socks::declared_addr_len(prefix);
}

base::Result<std::optional<FrameHead>> decode_frame_head(ConstByteSpan bytes) {
  const auto parse_error = [] { return base::fail(base::BaseError::message("parse addr error")); };
  const auto addr = frame_addr_len(bytes);
  if (!addr) return parse_error();
  // An empty optional asks for more bytes. The 4 covers length and CRLF, so an IPv4 head needs 7 +
  // 4 = 11 bytes, and the length read below cannot run short.
  if (bytes.size() < *addr + 4) return std::optional<FrameHead>();
  base::WireReader in(bytes);
  const auto parts = socks::read_addr_parts(in);
  if (!parts) return parse_error();
  FrameHead head;
  switch (parts->atyp) {
    case socks::kAtypIpv4: {
      base::IpAddr::V4Bytes ip{};
      std::copy(parts->host.begin(), parts->host.end(), ip.begin());
      head.source = base::SocketAddr{base::IpAddr::v4(ip), parts->port};
      break;
    }
    case socks::kAtypIpv6: {
      base::IpAddr::V6Bytes ip{};
      std::copy(parts->host.begin(), parts->host.end(), ip.begin());
      // Turns an IPv4-mapped source into plain IPv4.
      head.source = base::SocketAddr{base::IpAddr::v6(ip).unmap(), parts->port};
      break;
    }
    // A domain name cannot be held in a SocketAddr, so such a source is an error.
    default: return parse_error();
  }
  head.length = *in.be16();
  (void)in.skip(2);
  // Counts the head alone; the `length` payload bytes start there and may not have arrived yet.
  head.used = in.pos();
  return std::optional<FrameHead>(head);
}

}  // namespace vexa::proto::trojan

/*
 * Builds and parses the small messages of a sing-mux session. The decoders work on a growing
 * prefix of the input: they return none while it is too short, and otherwise report in `used` how
 * many bytes to drop. They keep no state, so a caller tries again from the same first byte once
 * more has arrived.
 */
#include "proto/singmux/codec.hpp"

#include <string>

#include "base/utf8.hpp"
#include "base/wire.hpp"
#include "proto/socks/addr.hpp"
#include "proto/socks5.hpp"

namespace vexa::proto::singmux {

base::Bytes encode_session_request(Protocol protocol, bool padding, std::uint16_t pad_len) {
  base::Bytes out;
  base::WireWriter w(out);
  if (!padding) {
    w.u8(0).u8(static_cast<std::uint8_t>(protocol));
    return out;
  }
  // Five bytes come before the filler: version, protocol, flag and the 16-bit length.
  out.reserve(5 + pad_len);
  w.u8(1).u8(static_cast<std::uint8_t>(protocol)).u8(1).be16(pad_len);
  out.resize(out.size() + pad_len, 0);
  return out;
}

base::Result<std::optional<SessionRequest>> decode_session_request(base::ConstByteSpan in) {
  base::WireReader r(in);
  auto version = r.u8();
  if (!version) return std::nullopt;
  // Judged before the protocol byte is read, so an unsupported version fails on the first byte
  // instead of waiting for more.
  if (*version >= 2) return base::fail(base::BaseError::message("sing-mux: unsupported version"));
  auto protocol = r.u8();
  if (!protocol) return std::nullopt;
  SessionRequest req{*protocol, false, 0};
  if (*version == 1) {
    auto flag = r.u8();
    if (!flag) return std::nullopt;
    if (*flag != 0) {
      auto pad = r.be16();
      // The filler must have arrived whole before the request counts as decoded. With a filler of
      // 300, `used` becomes 5 + 300 = 305; with the flag at 0 it is 3.
      if (!pad || !r.skip(*pad)) return std::nullopt;
      req.padding = true;
    }
  }
  req.used = r.pos();
  return req;
}

base::Result<Protocol> protocol_of(std::uint8_t byte) {
  // Relies on the enumerators running from 0 to H2mux without a gap, which makes the cast below
  // valid.
  if (byte > static_cast<std::uint8_t>(Protocol::H2mux)) {
    return base::fail(base::BaseError::message("sing-mux: protocol " + std::to_string(byte) +
                                               " not supported (only h2mux/smux/yamux)"));
  }
  return static_cast<Protocol>(byte);
}

base::Bytes encode_stream_request(base::ConstByteSpan dest, bool udp, bool packet_addr) {
  base::Bytes out;
  out.reserve(2 + dest.size());
  // The bits are set independently: packet_addr without udp goes out as 0x0002, which
  // decode_stream_request reads back with both fields false.
  const std::uint16_t f = (udp ? flags::kUdp : 0) | (packet_addr ? flags::kPacketAddr : 0);
  base::WireWriter(out).be16(f).bytes(dest);
  return out;
}

base::Result<std::optional<StreamRequest>> decode_stream_request(base::ConstByteSpan in) {
  base::WireReader r(in);
  auto f = r.be16();
  if (!f) return std::nullopt;
  const auto rest = r.rest();
  if (rest.empty()) return std::nullopt;
  const auto len = socks::declared_addr_len(rest);
  if (!len) return base::fail(socks5::socks_error(8));
  if (rest.size() < *len) return std::nullopt;
  StreamRequest req;
  req.udp = (*f & flags::kUdp) != 0;
  req.packet_addr = req.udp && (*f & flags::kPacketAddr) != 0;
  req.dest.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*len));
  // Counts the two flag bytes as well, so a 7-byte IPv4 destination gives 9.
  req.used = 2 + *len;
  return req;
}

// Collects seven bits a byte, lowest group first, until a byte below 0x80 ends the number. AC 02
// gives 0x2C + (2 << 7) = 300 with 2 bytes used.
base::Result<std::optional<Uvarint>> decode_uvarint(base::ConstByteSpan in) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) return std::nullopt;
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      // The tenth byte lands at shift 63, where only one bit is left, so a value above 1
      // overflows. A tenth byte of 0x80 or more ends the loop and meets the same error.
      if (i == 9 && b > 1) break;
      return Uvarint{value | (std::uint64_t{b} << shift), i + 1};
    }
    value |= std::uint64_t{b & 0x7Fu} << shift;
    shift += 7;
  }
  return base::fail(base::BaseError::message("sing-mux: uvarint overflows u64"));
}

base::Result<std::size_t> vstring_len(std::uint64_t declared) {
  // Compared as 64 bits before narrowing, so a huge length cannot wrap to a small one where size_t
  // is 32 bits.
  if (declared > kMaxVstring) return base::fail(base::BaseError::message("sing-mux: vstring too long"));
  return static_cast<std::size_t>(declared);
}

base::BaseError remote_error(base::ConstByteSpan message) {
  return base::BaseError::message("remote error: " + base::utf8_lossy(message));
}

base::Bytes encode_packet(base::ConstByteSpan addr, base::ConstByteSpan payload) {
  base::Bytes out;
  out.reserve(addr.size() + 2 + payload.size());
  base::WireWriter(out).bytes(addr).be16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
  return out;
}

}  // namespace vexa::proto::singmux

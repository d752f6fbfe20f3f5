/*
 * Converts addresses between SOCKS5 form and the port-first form, and packs and parses the frames
 * that carry UDP payloads. encode_packet builds on encode_addr and decode_frame on decode_addr,
 * which reports how many bytes it used. No state is kept between calls: decode_frame answers
 * Incomplete when bytes are lacking, and a later call has to be given the frame from its start
 * again.
 */
#include "proto/muxcool/xudp.hpp"

#include <algorithm>
#include <string_view>

#include "base/ip.hpp"
#include "base/wire.hpp"
#include "proto/socks/addr.hpp"

namespace vexa::proto::xudp {

namespace {

constexpr std::uint8_t kTypeV4 = 1;
constexpr std::uint8_t kTypeName = 2;
constexpr std::uint8_t kTypeV6 = 3;
constexpr std::uint8_t kTypeNone = 0xFF;
constexpr std::size_t kFixedHeader = 6;  // L, session id, status, option

// `byte` matters only to BadFamily and BadFrameStatus, the kinds whose text prints it.
std::unexpected<XudpError> fail(XudpError::Kind kind, std::uint8_t byte = 0) {
  return std::unexpected(XudpError{kind, byte});
}

base::Bytes socks_ip(const base::IpAddr& ip, std::uint16_t port) {
  base::Bytes out;
  base::WireWriter w(out);
  socks::write_ip(w, ip, port);
  return out;
}

}  // namespace

std::string XudpError::to_string() const {
  switch (kind) {
    case Kind::Short: return "Short";
    case Kind::BadFamily: return "BadFamily(" + std::to_string(byte) + ")";
    case Kind::PayloadTooLarge: return "PayloadTooLarge";
    case Kind::UnexpectedNew: return "UnexpectedNew";
    case Kind::BadFrameStatus: return "BadFrameStatus(" + std::to_string(byte) + ")";
  }
  return "Short";
}

// Moves the port from the end to the front and maps the type byte; the size stays the same. An
// IPv4 address of 10 bytes has its host at 1 to 4 and its port at 8 and 9 in a name's terms only
// when longer, so both are found from the declared length: 10 - 3 = 4 + 3 host bytes would be
// wrong for it.
Result<base::Bytes> encode_addr(base::ConstByteSpan socks) {
  if (socks.empty()) return fail(XudpError::Kind::Short);
  const auto len = socks::declared_addr_len(socks);
  if (!len) return fail(XudpError::Kind::BadFamily, socks[0]);
  if (socks.size() < 2 || socks.size() < *len) return fail(XudpError::Kind::Short);
  const std::uint8_t atyp = socks[0];
  const auto host = socks.subspan(1, *len - 3);
  base::Bytes out;
  out.reserve(*len);
  base::WireWriter w(out);
  w.bytes(socks.subspan(*len - 2, 2));
  w.u8(atyp == socks::kAtypIpv4 ? kTypeV4 : atyp == socks::kAtypIpv6 ? kTypeV6 : kTypeName);
  w.bytes(host);
  return out;
}

// Bytes past the address are left alone; the count returned tells where it ended.
Result<DecodedAddr> decode_addr(base::ConstByteSpan in) {
  if (in.size() < 3) return fail(XudpError::Kind::Short);
  const std::uint16_t port = base::wire::load_be16(in);
  const std::uint8_t type = in[2];
  switch (type) {
    case kTypeV4: {
      if (in.size() < 7) return fail(XudpError::Kind::Short);
      base::IpAddr::V4Bytes b{};
      std::copy_n(in.begin() + 3, 4, b.begin());
      return DecodedAddr{socks_ip(base::IpAddr::v4(b), port), 7};
    }
    case kTypeName: {
      if (in.size() < 4) return fail(XudpError::Kind::Short);
      const std::size_t n = in[3];
      if (in.size() < 4 + n) return fail(XudpError::Kind::Short);
      // An empty name counts as no address, yet its port, type and length bytes are used up.
      if (n == 0) return DecodedAddr{std::nullopt, 4};
      const auto name = in.subspan(4, n);
      const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
      // A name that is an IP literal becomes an IP address, so its SOCKS5 form differs from the
      // one sent, while the count still covers the text.
      if (auto ip = base::IpAddr::parse(text)) return DecodedAddr{socks_ip(*ip, port), 4 + n};
      base::Bytes out;
      out.reserve(n + 4);
      base::WireWriter w(out);
      w.u8(socks::kAtypDomain).u8(static_cast<std::uint8_t>(n)).bytes(name).be16(port);
      return DecodedAddr{std::move(out), 4 + n};
    }
    case kTypeV6: {
      if (in.size() < 19) return fail(XudpError::Kind::Short);
      base::IpAddr::V6Bytes b{};
      std::copy_n(in.begin() + 3, 16, b.begin());
      return DecodedAddr{socks_ip(base::IpAddr::v6(b), port), 19};
    }
    case kTypeNone: return DecodedAddr{std::nullopt, 3};
    default: return fail(XudpError::Kind::BadFamily, type);
  }
}

// An IPv4 packet without an id has l = 5 + 7 = 12; with 3 payload bytes the frame is 2 + 12 + 2 +
// 3 = 19 bytes.
Result<base::Bytes> encode_packet(base::ConstByteSpan dest, base::ConstByteSpan payload, bool first,
                                  const GlobalId& global_id) {
  if (payload.size() > kMaxPayload) return fail(XudpError::Kind::PayloadTooLarge);
  auto addr = encode_addr(dest);
  if (!addr) return std::unexpected(addr.error());
  // An all-zero id means none and is left out, as it is on frames after the first.
  const bool with_id = first && std::ranges::any_of(global_id, [](std::uint8_t b) { return b != 0; });
  const std::size_t l = 5 + addr->size() + (with_id ? global_id.size() : 0);
  base::Bytes out;
  out.reserve(l + 4 + payload.size());
  base::WireWriter w(out);
  w.be16(static_cast<std::uint16_t>(l)).be16(0);
  w.u8(static_cast<std::uint8_t>(first ? Status::New : Status::Keep)).u8(option::kData);
  w.u8(static_cast<std::uint8_t>(Network::Udp)).bytes(*addr);
  if (with_id) w.bytes(global_id);
  w.be16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
  return out;
}

// The status is judged before the rest has arrived, so a bad one or a New fails as soon as 6 bytes
// are there.
Result<Frame> decode_frame(base::ConstByteSpan in) {
  if (in.size() < kFixedHeader) return Incomplete{};
  const std::uint8_t status = in[4];
  if (status < 1 || status > 4) return fail(XudpError::Kind::BadFrameStatus, status);
  const std::size_t l = base::wire::load_be16(in);
  const std::uint8_t opt = in[5];
  if (status == static_cast<std::uint8_t>(Status::New)) return fail(XudpError::Kind::UnexpectedNew);
  if (status == static_cast<std::uint8_t>(Status::End)) {
    // End never waits for more: the count is cut to what `in` holds. The size check at the top
    // keeps the clamp's bounds in order.
    return End{std::clamp(l + 2, kFixedHeader, in.size())};
  }
  std::size_t header = kFixedHeader;
  std::optional<base::Bytes> addr;
  // A Keep with l = 4 has no address, and `addr` stays empty.
  if (status == static_cast<std::uint8_t>(Status::Keep) && l != 4) {
    header = l + 2;
    if (in.size() < header) return Incomplete{};
    if (l < 5) return fail(XudpError::Kind::Short);
    // The address starts after the 6 fixed bytes and the network byte, and l - 5 keeps the decoder
    // inside the header block.
    auto decoded = decode_addr(in.subspan(7, l - 5));
    if (!decoded) return std::unexpected(decoded.error());
    addr = std::move(decoded->socks);
  }
  // The error bit wins over the data bit, and the count then covers the header alone.
  if ((opt & option::kError) != 0) return ErrorFlag{header};
  if ((opt & option::kData) == 0) return NoData{header};
  if (in.size() < header + 2) return Incomplete{};
  const std::size_t d = base::wire::load_be16(in.subspan(header));
  if (in.size() < header + 2 + d) return Incomplete{};
  const auto data = in.subspan(header + 2, d);
  // The payload is copied out, so the result does not depend on the input buffer.
  return Data{base::Bytes(data.begin(), data.end()), std::move(addr), header + 2 + d};
}

}  // namespace vexa::proto::xudp

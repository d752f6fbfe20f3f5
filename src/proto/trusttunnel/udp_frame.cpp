/*
 * Builds and reads the two frame layouts of the UDP stream, which are not mirror images: a sent
 * frame carries a name field, a received one does not. encode_frame turns a destination and a
 * payload into one whole buffer. decode_head reads only the fixed front of a received frame, so
 * the caller fetches the payload afterwards, using the length it returns. Nothing is kept between
 * calls.
 */
#include "proto/trusttunnel/udp_frame.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/wire.hpp"

namespace vexa::proto::trusttunnel {

namespace {

constexpr std::string_view kName = "pelzan";
constexpr std::size_t kAddrLen = 16;
// From the length field's end to the destination: source and its port.
constexpr std::size_t kDestOffset = 4 + kAddrLen + 2;

base::IpAddr decode_source(base::ConstByteSpan bytes) {
  base::IpAddr::V6Bytes raw{};
  std::copy_n(bytes.begin(), raw.size(), raw.begin());
  const bool zero_prefix = std::all_of(raw.begin(), raw.begin() + 12, [](std::uint8_t b) { return b == 0; });
  const bool loopback_tail = raw[12] == 0 && raw[13] == 0 && raw[14] == 0 && raw[15] == 1;
  if (zero_prefix && !loopback_tail) return base::IpAddr::v4(raw[12], raw[13], raw[14], raw[15]);
  return base::IpAddr::v6(raw);
}

}  // namespace

base::Result<base::Bytes> encode_frame(const base::SocksAddr& destination, base::ConstByteSpan payload) {
  if (!destination.ip) return base::fail(base::message("only support IP"));
  // Zero filling matters: the source, its port and the 12 bytes before an IPv4 destination are
  // never written below.
  base::Bytes out(kSendHeader + payload.size(), 0);
  base::ByteSpan frame(out);
  // The length field does not count itself: 100 payload bytes give 47 - 4 + 100 = 143.
  base::wire::store_be32(frame, static_cast<std::uint32_t>(kSendHeader - 4 + payload.size()));
  auto dest = frame.subspan(kDestOffset, kAddrLen);
  if (destination.ip->is_v4()) {
    const auto v4 = destination.ip->v4_bytes();
    std::copy(v4.begin(), v4.end(), dest.begin() + 12);
  } else {
    const auto& v6 = destination.ip->v6_bytes();
    std::copy(v6.begin(), v6.end(), dest.begin());
  }
  base::wire::store_be16(frame.subspan(kDestOffset + kAddrLen), destination.port);
  frame[kDestOffset + kAddrLen + 2] = static_cast<std::uint8_t>(kName.size());
  std::copy(kName.begin(), kName.end(), frame.begin() + kDestOffset + kAddrLen + 3);
  std::copy(payload.begin(), payload.end(), frame.begin() + kSendHeader);
  return out;
}

base::Result<RecvHead> decode_head(base::ConstByteSpan head) {
  if (head.size() < kRecvHeader) return base::fail(base::BaseError::eof());
  const std::uint32_t length = base::wire::load_be32(head);
  if (length < kMinLength || length > kMaxLength)
    return base::fail(base::message("invalid udp length: " + std::to_string(length)));
  RecvHead out;
  out.source =
      base::SocksAddr::from_ip(decode_source(head.subspan(4)), base::wire::load_be16(head.subspan(4 + kAddrLen)));
  // Cannot wrap, since the range check has refused lengths below 36; a length of 136 leaves 100
  // payload bytes.
  out.payload_length = length - kMinLength;
  return out;
}

}  // namespace vexa::proto::trusttunnel

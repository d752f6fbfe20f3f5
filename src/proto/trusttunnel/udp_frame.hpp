// The frames that carry UDP datagrams over the one "_udp2" CONNECT stream of
// a TrustTunnel association. Integers are big-endian.
//
// Client to server (47 + n bytes):
//   0   length       4   43 + n, everything after this field
//   4   source       16  zero
//   20  source port  2   zero
//   22  destination  16  IPv6, or 12 zero bytes and the IPv4 address
//   38  port         2
//   40  name length  1   6
//   41  name         6   "pelzan"
//   47  payload      n
//
// Server to client (4 + L bytes):
//   0   length       4   L = 36 + n
//   4   source       16  IPv4 when the first 12 bytes are zero and the last
//                        four are not 00 00 00 01 (that is ::1), else IPv6
//   20  source port  2
//   22  destination  18  address and port, ignored
//   40  payload      n
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/socks_addr.hpp"

namespace vexa::proto::trusttunnel {

inline constexpr std::size_t kSendHeader = 47;
// The fixed part of a received frame, length field included.
inline constexpr std::size_t kRecvHeader = 40;
inline constexpr std::uint32_t kMinLength = 36;
// No datagram is longer; a larger length is refused before anything is
// allocated for it.
inline constexpr std::uint32_t kMaxLength = kMinLength + 65535;

// The frame of `payload` to `destination`; "only support IP" for a name.
base::Result<base::Bytes> encode_frame(const base::SocksAddr& destination, base::ConstByteSpan payload);

struct RecvHead {
  base::SocksAddr source = {};
  std::size_t payload_length = 0;  // the bytes that follow the head
};

// The 40 head bytes of a received frame (the first kRecvHeader bytes of
// `head`, Eof when fewer); "invalid udp length: {L}" for a length below 36
// or above one datagram.
base::Result<RecvHead> decode_head(base::ConstByteSpan head);

}  // namespace vexa::proto::trusttunnel

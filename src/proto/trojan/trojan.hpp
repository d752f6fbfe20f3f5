// The Trojan wire format: the request header that opens every stream
// (password field, CR LF, command, SOCKS5 address, CR LF) and the UDP frame
// of a UDP ASSOCIATE stream (SOCKS5 address, big-endian length, CR LF,
// payload). Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::proto::trojan {

using base::Bytes;
using base::ConstByteSpan;

// The password field: the hex SHA-224 of the password.
inline constexpr std::size_t kPasswordFieldLen = 56;

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
inline constexpr std::uint8_t kCmdMux = 0x7F;

// The most payload one UDP frame carries; a longer datagram is cut.
inline constexpr std::size_t kMaxUdpPayload = 8192;

// Password field, CR LF, command, `addr`, CR LF, then `payload`. The field
// is taken as it is (callers pass the 56 hex digits).
Bytes encode_request_header(ConstByteSpan password_field, std::uint8_t command, ConstByteSpan addr,
                            ConstByteSpan payload = {});

// One frame; the length field holds the chunk length's low 16 bits (callers
// pass at most kMaxUdpPayload).
Bytes encode_udp_frame(ConstByteSpan addr, ConstByteSpan chunk);
// The frames of one datagram, concatenated: chunks of kMaxUdpPayload bytes,
// the last holding the rest (an empty payload is one empty frame).
Bytes encode_udp_packets(ConstByteSpan addr, ConstByteSpan payload);

// How many bytes the address at the front of `prefix` takes, as far as the
// bytes so far tell: 1 while there are none, 2 for a name whose length byte
// is not there yet. None for an unknown address kind. The length and CR LF
// (4 bytes) follow it.
std::optional<std::size_t> frame_addr_len(ConstByteSpan prefix);

struct FrameHead {
  base::SocketAddr source;
  std::uint16_t length = 0;
  std::size_t used = 0;  // the head's bytes
};

// The head at the front of `bytes`: none while it is cut. A domain or
// unknown address is "parse addr error" (an IPv4-mapped IPv6 source is
// reported as IPv4); the two bytes after the length are not checked.
base::Result<std::optional<FrameHead>> decode_frame_head(ConstByteSpan bytes);

}  // namespace vexa::proto::trojan

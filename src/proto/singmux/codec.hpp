// sing-mux byte forms, all big-endian:
//  - session request: version 0 (protocol) or 1 (protocol, padding flag,
//    and with the flag a 16-bit length and that many filler bytes);
//  - stream request: 16-bit flags (bit 0 UDP, bit 1 packet address), then
//    the destination in SOCKS5 form;
//  - stream response: status 0, or 1 and a message as a vstring (a
//    uvarint length and the bytes);
//  - UDP packets: [SOCKS5 address] 16-bit length, payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::singmux {

enum class Protocol : std::uint8_t { Smux = 0, Yamux = 1, H2mux = 2 };

// Filler lengths are 256 plus a draw below this.
inline constexpr std::uint32_t kPadBase = 256;
inline constexpr std::uint32_t kPadSpread = 512;
// Longest vstring taken from a peer; a longer one is refused rather than
// allocated.
inline constexpr std::uint64_t kMaxVstring = 65535;

namespace flags {
inline constexpr std::uint16_t kUdp = 0x0001;
inline constexpr std::uint16_t kPacketAddr = 0x0002;
}  // namespace flags

// Version 0 without padding; version 1 with the flag and `pad_len` zeros.
base::Bytes encode_session_request(Protocol protocol, bool padding, std::uint16_t pad_len);

struct SessionRequest {
  std::uint8_t protocol = 0;
  bool padding = false;
  std::size_t used = 0;
};
// The request at the front of `in`: none while more bytes are needed;
// "sing-mux: unsupported version" for version 2 or more. The protocol is
// not judged here.
base::Result<std::optional<SessionRequest>> decode_session_request(base::ConstByteSpan in);
// The protocol byte as a multiplexer; "sing-mux: protocol {} not supported
// (only h2mux/smux/yamux)" for 3 and above.
base::Result<Protocol> protocol_of(std::uint8_t byte);

base::Bytes encode_stream_request(base::ConstByteSpan dest, bool udp, bool packet_addr);

struct StreamRequest {
  bool udp = false;
  // Only with UDP: bit 1 alone is a TCP stream.
  bool packet_addr = false;
  base::Bytes dest;
  std::size_t used = 0;
};
// None while more bytes are needed; the address's own errors otherwise.
base::Result<std::optional<StreamRequest>> decode_stream_request(base::ConstByteSpan in);

struct Uvarint {
  std::uint64_t value = 0;
  std::size_t used = 0;
};
// None while more bytes are needed; "sing-mux: uvarint overflows u64" past
// 64 bits (decided by the 10th byte, never an 11th).
base::Result<std::optional<Uvarint>> decode_uvarint(base::ConstByteSpan in);
// A vstring length: "sing-mux: vstring too long" above kMaxVstring.
base::Result<std::size_t> vstring_len(std::uint64_t declared);

// The server's success status, sent in front of its first data.
inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusError = 1;
// "remote error: {}" with invalid UTF-8 replaced.
base::BaseError remote_error(base::ConstByteSpan message);

// address, length, payload (payloads are single datagrams, <= 65535).
base::Bytes encode_packet(base::ConstByteSpan addr, base::ConstByteSpan payload);

}  // namespace vexa::proto::singmux

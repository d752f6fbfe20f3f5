// The Mux.Cool frame (a big-endian header length L, then session id,
// status, option, and for New frames and addressed Keep frames a network
// byte and a port-first address; then, with option bit 0x01, a 16-bit data
// length and the data) and XUDP, which carries each datagram as one such
// frame with session id 0.
//
// The port-first address: port, a type byte (1 IPv4, 2 name, 3 IPv6, 0xFF
// none), then the address. Addresses cross this interface in SOCKS5 form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/buffer.hpp"

namespace vexa::proto::xudp {

inline constexpr std::size_t kMaxPayload = 65535;

enum class Status : std::uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
namespace option {
inline constexpr std::uint8_t kData = 0x01;
inline constexpr std::uint8_t kError = 0x02;
}  // namespace option
enum class Network : std::uint8_t { Tcp = 1, Udp = 2 };

struct XudpError {
  enum class Kind : std::uint8_t { Short, BadFamily, PayloadTooLarge, UnexpectedNew, BadFrameStatus };
  Kind kind = Kind::Short;
  // The offending byte of BadFamily and BadFrameStatus.
  std::uint8_t byte = 0;
  // The variant's name, with the byte in parentheses where it has one.
  std::string to_string() const;
  friend bool operator==(const XudpError&, const XudpError&) = default;
};

template <class T>
using Result = std::expected<T, XudpError>;

// SOCKS5 address bytes (bytes after the address are ignored) to the
// port-first form.
Result<base::Bytes> encode_addr(base::ConstByteSpan socks);

struct DecodedAddr {
  // Absent for the no-address forms (type 0xFF, or a name of length 0).
  std::optional<base::Bytes> socks;
  std::size_t used = 0;
};
// A port-first address at the front of `in`. A name that is an IP literal
// comes back as that address.
Result<DecodedAddr> decode_addr(base::ConstByteSpan in);

using GlobalId = std::array<std::uint8_t, 8>;
// One datagram for `dest` (SOCKS5 form) as a frame: New with the global id
// (when not all zero) for the first datagram, Keep with the address after.
Result<base::Bytes> encode_packet(base::ConstByteSpan dest, base::ConstByteSpan payload, bool first,
                                  const GlobalId& global_id);

// What decode_frame found at the front of what the client has buffered.
struct Incomplete {};
struct Data {
  base::Bytes payload;
  std::optional<base::Bytes> addr;
  std::size_t used = 0;
};
struct NoData {
  std::size_t used = 0;
};
struct End {
  std::size_t used = 0;
};
struct ErrorFlag {
  std::size_t used = 0;
};
using Frame = std::variant<Incomplete, Data, NoData, End, ErrorFlag>;
Result<Frame> decode_frame(base::ConstByteSpan in);

}  // namespace vexa::proto::xudp

// The VLESS headers. The request: version 0, the 16-byte user id, a
// length-prefixed addons block, the command (1 TCP, 2 UDP, 3 Mux), then for
// TCP and UDP the port-first destination (port, type 1 IPv4 / 2 name /
// 3 IPv6, address); the first payload follows with no separator. The
// response: version 0, a length-prefixed addons block the client drops.
// The addons block is a protobuf message: field 1 the flow, field 2 the
// seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::proto::vless {

using base::Bytes;
using base::ConstByteSpan;

using UserId = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kVersion = 0;

namespace command {
inline constexpr std::uint8_t kTcp = 1;
inline constexpr std::uint8_t kUdp = 2;
inline constexpr std::uint8_t kMux = 3;
}  // namespace command

namespace address_type {
inline constexpr std::uint8_t kIpv4 = 1;
inline constexpr std::uint8_t kDomain = 2;
inline constexpr std::uint8_t kIpv6 = 3;
}  // namespace address_type

// The destination of one request, its address as written on the wire.
struct RequestTarget {
  Bytes address = {};  // 4 or 16 bytes, or a length byte and the name
  std::uint16_t port = 0;
  std::uint8_t network = 0;  // 0 TCP, 1 UDP
  bool mux = false;          // command 3: no address is written
  std::uint8_t address_type = address_type::kDomain;
  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// The target of a destination: the name form when `host` is not empty or
// there is no IP, else the IP. `mux` holds only for UDP. A name over 255
// bytes does not fit its length byte: "fqdn too long".
base::Result<RequestTarget> make_target(std::string_view host, const std::optional<base::IpAddr>& ip,
                                        std::uint16_t port, bool udp, bool mux);

// The request header followed by `payload`, in one allocation of exact
// size. `addons` must not exceed 255 bytes.
Bytes encode_request_header(const UserId& id, ConstByteSpan addons, const RequestTarget& target, ConstByteSpan payload);

inline constexpr std::size_t kResponseHeadLen = 2;
// The addons length the two first response bytes announce, or "unexpected
// response version".
base::Result<std::uint8_t> response_addons_len(ConstByteSpan head);

struct AddonsError {
  enum class Kind : std::uint8_t { Truncated, BadWireType };
  Kind kind = Kind::Truncated;
  std::uint64_t tag = 0;  // BadWireType: the whole tag
  std::string to_string() const;
  friend bool operator==(const AddonsError&, const AddonsError&) = default;
};

struct VlessAddons {
  std::string flow = {};
  Bytes seed = {};
  friend bool operator==(const VlessAddons&, const VlessAddons&) = default;
};

// A base-128 varint at `pos`: its value and the position after it.
std::expected<std::pair<std::uint64_t, std::size_t>, AddonsError> read_varint(ConstByteSpan in, std::size_t pos);

std::expected<VlessAddons, AddonsError> decode_addons(ConstByteSpan in);

// The server's view of a request header at the front of what it has read.
struct Request {
  UserId id = {};
  Bytes addons = {};
  std::uint8_t command = 0;
  RequestTarget target = {};
  std::size_t used = 0;  // header bytes; the payload starts here
};
struct NeedMore {};
using RequestDecode = std::variant<NeedMore, Request>;
// "unknown vless version: {n}", "unknown vless command: {n}", "unknown vless
// address type: {n}".
base::Result<RequestDecode> decode_request(ConstByteSpan in);

}  // namespace vexa::proto::vless

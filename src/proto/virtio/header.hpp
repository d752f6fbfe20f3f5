// The virtio-net header in front of every packet on a TUN descriptor opened
// with IFF_VNET_HDR, and the receive side of segmentation offload: checking
// the header, completing a partial checksum and splitting a GSO super-packet
// into wire-sized segments.
//
// The kernel writes the header's 16-bit fields in its own byte order (the
// legacy default: no TUNSETVNETLE/BE request is made), so the order is an
// argument here and the device passes the host's. Packet fields are always
// network order. Nothing here touches a descriptor: functions over spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::virtio {

using base::ByteSpan;
using base::ConstByteSpan;

enum class ByteOrder : std::uint8_t { Little, Big };

// The order this program was compiled for: what the kernel uses when the
// program runs natively.
ByteOrder host_order();

inline constexpr std::size_t kHeaderLen = 10;
inline constexpr std::uint8_t kNeedsCsum = 0x01;  // VIRTIO_NET_HDR_F_NEEDS_CSUM

// gso_type values on the wire.
inline constexpr std::uint8_t kGsoTypeNone = 0;
inline constexpr std::uint8_t kGsoTypeTcpV4 = 1;
inline constexpr std::uint8_t kGsoTypeTcpV6 = 4;
inline constexpr std::uint8_t kGsoTypeUdpL4 = 5;

enum class GsoKind : std::uint8_t { None, TcpV4, TcpV6, UdpL4 };

// The kind of a gso_type byte; none for every other value (3 and the ECN
// bit 0x80 included).
std::optional<GsoKind> gso_kind_of(std::uint8_t gso_type);
std::uint8_t gso_type_of(GsoKind kind);
// "GSONone", "GSOTCPv4", "GSOTCPv6", "GSOUDPL4".
std::string_view gso_kind_name(GsoKind kind);

struct VirtioNetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  friend bool operator==(const VirtioNetHeader&, const VirtioNetHeader&) = default;
};

// `bytes` holds at least kHeaderLen bytes.
VirtioNetHeader decode_header(ConstByteSpan bytes, ByteOrder order);
void encode_header(const VirtioNetHeader& header, ByteSpan out, ByteOrder order);

// Why a received frame was refused. Always handed on inside an InvalidData
// I/O error; its text is the message below.
class VirtioGsoError final : public base::ErrorObject {
 public:
  enum class Kind : std::uint8_t {
    HeaderTooShort,
    ChecksumOffsetOutOfBounds,
    PacketShorterThanHeader,  // detail
    HeaderLenBeforeCsumStart,
    InvalidHeaderLayout,  // detail
    UnsupportedGsoType,   // value: the gso_type byte
    VersionGsoMismatch,   // value: the IP version, gso: the kind
    InvalidIpVersion,     // value: the version nibble
    PacketTooShort,       // detail
    ZeroSegmentSize,
    OutputSlotTooSmall,  // count: bytes required
    TooManySegments,     // count: segments written
  };

  static VirtioGsoError of(Kind kind) { return VirtioGsoError(kind); }
  static VirtioGsoError with_detail(Kind kind, std::string_view detail);
  static VirtioGsoError with_value(Kind kind, std::uint8_t value);
  static VirtioGsoError version_mismatch(std::uint8_t version, GsoKind gso);
  static VirtioGsoError with_count(Kind kind, std::size_t count);

  Kind kind() const { return kind_; }
  std::string_view detail() const { return detail_; }
  std::uint8_t value() const { return value_; }
  GsoKind gso() const { return gso_; }
  std::size_t count() const { return count_; }

  std::string message() const override;

 private:
  explicit VirtioGsoError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string_view detail_;  // always one of this library's fixed texts
  std::uint8_t value_ = 0;
  GsoKind gso_ = GsoKind::None;
  std::size_t count_ = 0;
};

// The 16-bit ones'-complement sum of `bytes` read as big-endian words (an odd
// last byte is the high byte of a word), started from `initial`, folded, not
// complemented.
std::uint16_t internet_checksum(ConstByteSpan bytes, std::uint32_t initial = 0);
// The pseudo-header's sum: source, destination (4 or 16 bytes each), the
// transport length and the protocol; folded, not complemented. A checksum
// field takes ~internet_checksum(transport bytes, pseudo_header_sum(...)).
std::uint16_t pseudo_header_sum(std::uint8_t protocol, ConstByteSpan source, ConstByteSpan destination,
                                std::uint32_t transport_len);

// One caller-owned output buffer of fixed capacity and the packet length it
// holds.
struct PacketSlot {
  ByteSpan storage;
  std::size_t len = 0;

  ConstByteSpan packet() const { return ConstByteSpan(storage).first(len); }
};

// Delivers one frame read from a descriptor in virtio framing (header and
// packet) into `slots`: every slot is emptied, then filled from the first
// one on, each with one IP packet. The packet part of `frame` is worked on
// in place (a partial checksum is completed there). Returns the number of
// packets delivered; more segments than slots keeps those that fit and
// drops the rest. Any refused frame delivers nothing.
std::expected<std::size_t, VirtioGsoError> deliver_frame(ByteSpan frame, ByteOrder order, std::span<PacketSlot> slots);

}  // namespace vexa::proto::virtio

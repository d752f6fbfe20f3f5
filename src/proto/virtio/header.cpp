/*
 * Turns one frame read from a TUN descriptor into plain IP packets, and holds the checksum
 * arithmetic and header coding this needs. deliver_frame empties the slots and calls deliver,
 * which decodes the virtio header and checks its offsets against the packet before anything is
 * changed or copied. What passes goes to deliver_single, which completes a partial checksum and
 * copies the packet whole, or to split, which cuts the payload and rebuilds the headers of each
 * segment. Those two do not check the offsets again, so they rely on the checks in deliver. No
 * state outlives a call.
 */
#include "proto/virtio/header.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/ones_sum.hpp"
#include "base/wire.hpp"

namespace vexa::proto::virtio {

namespace wire = base::wire;

ByteOrder host_order() { return std::endian::native == std::endian::big ? ByteOrder::Big : ByteOrder::Little; }

namespace {

struct GsoKindRow {
  GsoKind kind;
  std::uint8_t type;
  std::string_view name;
};

// The rows stand in the order of the GsoKind values, because gso_row uses the value as an index; a
// new kind needs its row at the matching position.
constexpr GsoKindRow kGsoKindRows[] = {
    {GsoKind::None, kGsoTypeNone, "GSONone"},
    {GsoKind::TcpV4, kGsoTypeTcpV4, "GSOTCPv4"},
    {GsoKind::TcpV6, kGsoTypeTcpV6, "GSOTCPv6"},
    {GsoKind::UdpL4, kGsoTypeUdpL4, "GSOUDPL4"},
};

const GsoKindRow& gso_row(GsoKind kind) { return kGsoKindRows[static_cast<std::size_t>(kind)]; }

// Only the virtio header's own fields take an order argument; IP, TCP and UDP fields go through
// the big-endian helpers directly.
std::uint16_t load16(ConstByteSpan b, ByteOrder order) {
  return order == ByteOrder::Big ? wire::load_be16(b) : wire::load_le16(b);
}

void store16(ByteSpan b, std::uint16_t v, ByteOrder order) {
  if (order == ByteOrder::Big) wire::store_be16(b, v);
  else wire::store_le16(b, v);
}

// Adds the carries back into the low 16 bits until none is left. One round may not be enough:
// 0x1FFFF gives 0xFFFF + 1 = 0x10000, and a second round gives 1.
std::uint32_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

using Kind = VirtioGsoError::Kind;

}  // namespace

std::optional<GsoKind> gso_kind_of(std::uint8_t gso_type) {
  for (const auto& row : kGsoKindRows)
    if (row.type == gso_type) return row.kind;
  return std::nullopt;
}

std::uint8_t gso_type_of(GsoKind kind) { return gso_row(kind).type; }

std::string_view gso_kind_name(GsoKind kind) { return gso_row(kind).name; }

// The fields are read one by one at fixed offsets, so struct padding and alignment play no part.
// encode_header has to keep the same layout: single bytes at 0 and 1, then 16-bit fields at 2, 4,
// 6 and 8.
VirtioNetHeader decode_header(ConstByteSpan bytes, ByteOrder order) {
  VirtioNetHeader h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  h.hdr_len = load16(bytes.subspan(2), order);
  h.gso_size = load16(bytes.subspan(4), order);
  h.csum_start = load16(bytes.subspan(6), order);
  h.csum_offset = load16(bytes.subspan(8), order);
  return h;
}

void encode_header(const VirtioNetHeader& h, ByteSpan out, ByteOrder order) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  store16(out.subspan(2), h.hdr_len, order);
  store16(out.subspan(4), h.gso_size, order);
  store16(out.subspan(6), h.csum_start, order);
  store16(out.subspan(8), h.csum_offset, order);
}

VirtioGsoError VirtioGsoError::with_detail(Kind kind, std::string_view detail) {
  VirtioGsoError e(kind);
  e.detail_ = detail;
  return e;
}

VirtioGsoError VirtioGsoError::with_value(Kind kind, std::uint8_t value) {
  VirtioGsoError e(kind);
  e.value_ = value;
  return e;
}

VirtioGsoError VirtioGsoError::version_mismatch(std::uint8_t version, GsoKind gso) {
  VirtioGsoError e(Kind::VersionGsoMismatch);
  e.value_ = version;
  e.gso_ = gso;
  return e;
}

VirtioGsoError VirtioGsoError::with_count(Kind kind, std::size_t count) {
  VirtioGsoError e(kind);
  e.count_ = count;
  return e;
}

std::string VirtioGsoError::message() const {
  switch (kind_) {
    case Kind::HeaderTooShort: return "packet is shorter than the virtio net header";
    case Kind::ChecksumOffsetOutOfBounds: return "end of checksum offset exceeds packet length";
    case Kind::HeaderLenBeforeCsumStart: return "GSO header length is shorter than the checksum start";
    case Kind::UnsupportedGsoType: return "unsupported virtio gsoType: " + std::to_string(value_);
    case Kind::VersionGsoMismatch:
      return "ip header version: " + std::to_string(value_) + ", gso type: " + std::string(gso_kind_name(gso_));
    case Kind::InvalidIpVersion: return "invalid ip header version: " + std::to_string(value_);
    case Kind::ZeroSegmentSize: return "zero gso segment size";
    case Kind::OutputSlotTooSmall: return "output slot capacity too small, required " + std::to_string(count_);
    case Kind::TooManySegments: return "too many segments after " + std::to_string(count_) + " complete segments";
    // These kinds carry their whole text in detail_, which is returned after the switch.
    case Kind::PacketShorterThanHeader:
    case Kind::InvalidHeaderLayout:
    case Kind::PacketTooShort: break;
  }
  return std::string(detail_);
}

// A result may seed the sum of a following piece only if the earlier piece had an even length;
// otherwise the following bytes would fall into the wrong half of a word.
std::uint16_t internet_checksum(ConstByteSpan bytes, std::uint32_t initial) {
  base::OnesSum sum;
  sum.add(initial);
  sum.add_bytes(bytes);
  return sum.folded();
}

std::uint16_t pseudo_header_sum(std::uint8_t protocol, ConstByteSpan source, ConstByteSpan destination,
                                std::uint32_t transport_len) {
  // Both address sizes are even, so the source's sum can seed the destination's.
  std::uint32_t sum = internet_checksum(destination, internet_checksum(source));
  // The 32-bit length enters as two 16-bit words: 70000 is 0x11170 and adds 0x1170 and 1.
  sum = fold(sum + (transport_len & 0xFFFF) + (transport_len >> 16));
  return static_cast<std::uint16_t>(fold(sum + protocol));
}

namespace {

// The transport checksum of `packet` (whose transport header starts at
// `ip_len`) computed in full and stored at `field`.
void store_full_checksum(ByteSpan packet, std::size_t ip_len, std::size_t field, std::uint8_t protocol, bool v6) {
  // The sum runs over the checksum field as well, so the field has to be zero first.
  packet[field] = 0;
  packet[field + 1] = 0;
  const std::size_t addr_len = v6 ? 16 : 4;
  // The destination directly follows the source in both versions, so this offset and the address
  // length locate both: 12 and 16 for IPv4, 8 and 24 for IPv6.
  const std::size_t src = v6 ? 8 : 12;
  const auto pseudo =
      pseudo_header_sum(protocol, packet.subspan(src, addr_len), packet.subspan(src + addr_len, addr_len),
                        static_cast<std::uint32_t>(packet.size() - ip_len));
  wire::store_be16(packet.subspan(field),
                   static_cast<std::uint16_t>(~internet_checksum(packet.subspan(ip_len), pseudo)));
}

// Passes the packet on uncut. The caller has already checked that the checksum field ends inside
// the packet.
std::expected<std::size_t, VirtioGsoError> deliver_single(ByteSpan p, const VirtioNetHeader& h,
                                                          std::span<PacketSlot> slots) {
  if (h.flags & kNeedsCsum) {
    const std::size_t field = std::size_t{h.csum_start} + h.csum_offset;
    // With kNeedsCsum the field already holds the pseudo-header's sum. That value becomes the
    // seed, and the field is cleared so that it is not counted twice.
    const std::uint16_t partial = wire::load_be16(p.subspan(field));
    p[field] = 0;
    p[field + 1] = 0;
    const auto sum = internet_checksum(p.subspan(h.csum_start), partial);
    wire::store_be16(p.subspan(field), static_cast<std::uint16_t>(~sum));
  }
  // The count of 0 keeps this an error: deliver_frame turns only a positive count into success.
  if (slots.empty()) return std::unexpected(VirtioGsoError::with_count(Kind::TooManySegments, 0));
  if (slots[0].storage.size() < p.size())
    return std::unexpected(VirtioGsoError::with_count(Kind::OutputSlotTooSmall, p.size()));
  std::memcpy(slots[0].storage.data(), p.data(), p.size());
  slots[0].len = p.size();
  return 1;
}

// Writes one packet per gso_size bytes of payload, each behind a copy of the first `hdr` bytes.
// With hdr 40, gso_size 1400 and a total of 3040, `at` takes the values 40, 1440 and 2840, and the
// payloads are 1400, 1400 and 200 bytes. A failure leaves the earlier slots filled; deliver_frame
// decides whether they count.
std::expected<std::size_t, VirtioGsoError> split(ConstByteSpan p, const VirtioNetHeader& h, GsoKind kind,
                                                 std::size_t hdr, bool v6, std::span<PacketSlot> slots) {
  const bool udp = kind == GsoKind::UdpL4;
  const std::uint8_t protocol = udp ? 17 : 6;
  const std::size_t ip_len = h.csum_start;
  const std::size_t seg = h.gso_size;
  const std::uint32_t seq0 = udp ? 0 : wire::load_be32(p.subspan(ip_len + 4));
  const std::size_t total = p.size();
  std::size_t k = 0;
  for (std::size_t at = hdr; at < total; at += seg, ++k) {
    const std::size_t payload = std::min(seg, total - at);
    const std::size_t n = hdr + payload;
    if (k == slots.size()) return std::unexpected(VirtioGsoError::with_count(Kind::TooManySegments, k));
    if (slots[k].storage.size() < n) return std::unexpected(VirtioGsoError::with_count(Kind::OutputSlotTooSmall, n));
    const ByteSpan out = slots[k].storage.first(n);
    std::memcpy(out.data(), p.data(), hdr);
    std::memcpy(out.data() + hdr, p.data() + at, payload);
    if (v6) {
      wire::store_be16(out.subspan(4), static_cast<std::uint16_t>(n - ip_len));
    } else {
      // Every copy starts with the original identification, so segment k adds k, wrapping at 16
      // bits.
      if (k > 0) wire::store_be16(out.subspan(4), static_cast<std::uint16_t>(wire::load_be16(out.subspan(4)) + k));
      wire::store_be16(out.subspan(2), static_cast<std::uint16_t>(n));
      // The IP header checksum covers the length and the identification, so it is computed after
      // both are set, with its own field zero.
      out[10] = 0;
      out[11] = 0;
      wire::store_be16(out.subspan(10), static_cast<std::uint16_t>(~internet_checksum(out.first(ip_len))));
    }
    if (udp) {
      wire::store_be16(out.subspan(ip_len + 4), static_cast<std::uint16_t>(n - ip_len));
    } else {
      // The sequence number moves on by the payload of the earlier segments: 0, 1400 and 2800 in
      // the example above, wrapping at 32 bits through the cast.
      wire::store_be32(out.subspan(ip_len + 4), static_cast<std::uint32_t>(seq0 + k * seg));
      if (at + seg < total) out[ip_len + 13] &= 0xF6;  // FIN and PSH only on the last
    }
    // This comes last because the sum covers the transport fields patched above.
    store_full_checksum(out, ip_len, ip_len + h.csum_offset, protocol, v6);
    slots[k].len = n;
  }
  return k;
}

// For TCP and UDP the header length is worked out from the packet itself; the frame's hdr_len is
// used only when there is no GSO.
std::expected<std::size_t, VirtioGsoError> deliver(ByteSpan frame, ByteOrder order, std::span<PacketSlot> slots) {
  if (frame.size() < kHeaderLen) return std::unexpected(VirtioGsoError::of(Kind::HeaderTooShort));
  const VirtioNetHeader h = decode_header(frame, order);
  const ByteSpan p = frame.subspan(kHeaderLen);
  const std::size_t total = p.size();
  const auto kind = gso_kind_of(h.gso_type);
  if (!kind) return std::unexpected(VirtioGsoError::with_value(Kind::UnsupportedGsoType, h.gso_type));
  const std::size_t cs = h.csum_start;
  const bool tcp = *kind == GsoKind::TcpV4 || *kind == GsoKind::TcpV6;
  std::size_t hdr = h.hdr_len;
  if (tcp) {
    if (cs + 12 >= total)
      return std::unexpected(
          VirtioGsoError::with_detail(Kind::PacketShorterThanHeader, "packet is too short for the tcp data offset"));
    const std::uint8_t offset = p[cs + 12];
    // The high nibble counts 32-bit words, so 0x50 stands for the 20-byte minimum. An offset byte
    // of 0x80 with cs 20 gives hdr = 20 + 4 * 8 = 52.
    if (offset < 0x50)
      return std::unexpected(VirtioGsoError::with_detail(Kind::PacketShorterThanHeader, "tcp header len is invalid"));
    hdr = cs + 4 * std::size_t{static_cast<std::uint8_t>(offset >> 4)};
    if (hdr > 65535)
      return std::unexpected(VirtioGsoError::with_detail(Kind::PacketShorterThanHeader, "tcp header length overflow"));
  } else if (*kind == GsoKind::UdpL4) {
    // 65528 + 8 would be 65536, one more than 16 bits can hold.
    if (cs >= 65528)
      return std::unexpected(VirtioGsoError::with_detail(Kind::PacketShorterThanHeader, "udp header length overflow"));
    hdr = cs + 8;
  }
  // Tests the second byte of the checksum field, so that both lie inside the packet: with cs 20
  // and an offset of 16, total must be at least 38. Passing also means that p[0] exists for the
  // version check further down.
  if (cs + h.csum_offset + 1 >= total) return std::unexpected(VirtioGsoError::of(Kind::ChecksumOffsetOutOfBounds));
  if (total < hdr)
    return std::unexpected(
        VirtioGsoError::with_detail(Kind::PacketShorterThanHeader, "packet is shorter than the GSO header length"));
  if (*kind == GsoKind::None) return deliver_single(p, h, slots);

  if (hdr < cs) return std::unexpected(VirtioGsoError::of(Kind::HeaderLenBeforeCsumStart));
  const std::uint8_t version = p[0] >> 4;
  if (version != 4 && version != 6) return std::unexpected(VirtioGsoError::with_value(Kind::InvalidIpVersion, version));
  const bool v6 = version == 6;
  // UdpL4 is one type for both IP versions, so only the TCP kinds can contradict the version
  // nibble.
  if ((v6 && *kind == GsoKind::TcpV4) || (!v6 && *kind == GsoKind::TcpV6))
    return std::unexpected(VirtioGsoError::version_mismatch(version, *kind));
  // `frame` still counts the 10-byte virtio header: 30 is 10 + 20, and the 50 below is 10 + 40.
  if (!v6 && frame.size() < 30)
    return std::unexpected(
        VirtioGsoError::with_detail(Kind::PacketTooShort, "packet is shorter than the minimum ipv4 header"));
  if (v6 && frame.size() < 50)
    return std::unexpected(
        VirtioGsoError::with_detail(Kind::PacketTooShort, "packet is shorter than the minimum ipv6 header"));
  // split takes cs as the IP header's length and patches fixed offsets within it, so cs must cover
  // at least the basic header.
  if (cs < (v6 ? 40u : 20u))
    return std::unexpected(
        VirtioGsoError::with_detail(Kind::InvalidHeaderLayout, "GSO checksum start precedes the minimum IP header"));
  if (tcp && total < cs + 20)
    return std::unexpected(VirtioGsoError::with_detail(
        Kind::PacketTooShort, "packet is shorter than csum start plus the minimum tcp header"));
  if (hdr < cs + (tcp ? 20 : 8))
    return std::unexpected(VirtioGsoError::with_detail(Kind::InvalidHeaderLayout,
                                                       "GSO header is shorter than the minimum transport header"));
  // split stores the checksum after copying the headers and payload; a field beyond `hdr` would
  // overwrite payload.
  if (hdr < cs + h.csum_offset + 2)
    return std::unexpected(
        VirtioGsoError::with_detail(Kind::InvalidHeaderLayout, "GSO checksum field lies outside the transport header"));
  // split advances by gso_size, so a zero would keep it at the same byte.
  if (h.gso_size == 0) return std::unexpected(VirtioGsoError::of(Kind::ZeroSegmentSize));
  // Less than one full segment needs no cutting, and a packet without payload ends up here too. A
  // payload of exactly gso_size goes through split and yields one segment.
  if (total - hdr < h.gso_size) return deliver_single(p, h, slots);
  return split(p, h, *kind, hdr, v6, slots);
}

}  // namespace

std::expected<std::size_t, VirtioGsoError> deliver_frame(ByteSpan frame, ByteOrder order, std::span<PacketSlot> slots) {
  for (auto& slot : slots) slot.len = 0;
  auto delivered = deliver(frame, order, slots);
  if (delivered) return delivered;
  // Segments that fit stay delivered; the rest of the super-packet is lost.
  if (delivered.error().kind() == Kind::TooManySegments && delivered.error().count() > 0)
    return delivered.error().count();
  // split may have filled some slots before it met one that was too small; their lengths go back
  // to 0 so that no part of a refused frame looks delivered.
  for (auto& slot : slots) slot.len = 0;
  return delivered;
}

}  // namespace vexa::proto::virtio

// Packets for the virtio tests: IPv4/IPv6 with TCP or UDP, checksums filled
// in, and the packets Debian's scapy made (tests/oracles/make_virtio_packets.py)
// by name.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "proto/virtio/header.hpp"
#include "support/hex.hpp"

namespace vexa::build_paths {
// Directory that holds scapy_packets.txt. The array is declared without a bound, so it works as a
// C string but sizeof can't be applied to it here.
extern const char virtio_data_dir[];
}

namespace vexa::virtio_test {

using Bytes = std::vector<std::uint8_t>;
namespace virtio = proto::virtio;

// Writes network byte order over existing bytes. Nothing is checked or grown: b must already hold
// at + 2 bytes, and at + 4 for put32.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

// Byte i is seed + 7i modulo 256: seed 250 gives 250, 1, 8. As 7 is odd, the bytes repeat only
// after 256, and 1000 is no multiple of 256, so 1000-byte pieces put in the wrong place usually
// show.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// An aggregate, so that a test names just the fields it changes. Designated initializers must
// follow the order of declaration, which makes reordering members a breaking change. id has no
// effect when v6 is set.
struct Tcp {
  bool v6 = false;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;  // ACK
  std::uint8_t ttl = 64;
  std::uint16_t id = 0x1234;
  std::uint16_t sport = 40000;
  std::uint16_t dport = 443;
  Bytes options = {};  // a multiple of 4
  Bytes payload = {};
};

struct Udp {
  bool v6 = false;
  std::uint8_t ttl = 64;
  std::uint16_t id = 7;
  std::uint16_t sport = 5353;
  std::uint16_t dport = 53;
  Bytes payload = {};
};

// The IP header of a packet carrying `l4` transport bytes, its checksum set.
inline Bytes ip_header(bool v6, std::uint8_t protocol, std::size_t l4, std::uint8_t ttl, std::uint16_t id) {
  // IPv6 has no header checksum and no identification here, so id is ignored. Its length field
  // counts only what follows the 40-byte header, while the IPv4 total below includes its own 20
  // bytes.
  if (v6) {
    Bytes h(40, 0);
    h[0] = 0x60;
    put16(h, 4, static_cast<std::uint16_t>(l4));
    h[6] = protocol;
    h[7] = ttl;
    const Bytes src = testing::hex("fdfe dcba 9876 0000 0000 0000 0000 0002");
    const Bytes dst = testing::hex("2001 0db8 0000 0000 0000 0000 0000 0005");
    std::copy(src.begin(), src.end(), h.begin() + 8);
    std::copy(dst.begin(), dst.end(), h.begin() + 24);
    return h;
  }
  // 0x45 is version 4 with a five-word header, and 0x4000 sets the don't-fragment bit. The zero
  // fields are filled in below.
  Bytes h = testing::hex("4500 0000 0000 4000 0000 0000 0a00 0002 cb00 7105");
  put16(h, 2, static_cast<std::uint16_t>(20 + l4));
  put16(h, 4, id);
  h[8] = ttl;
  h[9] = protocol;
  // Has to come last: the sum covers all the fields set above and needs its own field to be still
  // zero.
  put16(h, 10, static_cast<std::uint16_t>(~virtio::internet_checksum(h)));
  return h;
}

// The transport checksum of `pkt` (transport header at `iph`, field at
// iph + `field`) computed anew.
inline void fill_l4_checksum(Bytes& pkt, std::size_t iph, std::size_t field, std::uint8_t protocol, bool v6) {
  // The field lies inside the range summed below, so an old value would spoil the result.
  put16(pkt, iph + field, 0);
  const std::size_t at = v6 ? 8 : 12;
  const std::size_t n = v6 ? 16 : 4;
  const virtio::ConstByteSpan span(pkt);
  // Both addresses, the protocol and the transport length enter the checksum without being part of
  // the segment, so their sum serves as the initial value of the second one.
  const auto pseudo = virtio::pseudo_header_sum(protocol, span.subspan(at, n), span.subspan(at + n, n),
                                                static_cast<std::uint32_t>(pkt.size() - iph));
  put16(pkt, iph + field, static_cast<std::uint16_t>(~virtio::internet_checksum(span.subspan(iph), pseudo)));
}

inline Bytes tcp_packet(const Tcp& t) {
  const std::size_t tcph = 20 + t.options.size();
  // The full transport length is passed before any of those bytes exist, because the IPv4 header
  // checksum covers it.
  Bytes pkt = ip_header(t.v6, 6, tcph + t.payload.size(), t.ttl, t.id);
  const std::size_t iph = pkt.size();
  pkt.resize(iph + 20, 0);
  put16(pkt, iph, t.sport);
  put16(pkt, iph + 2, t.dport);
  put32(pkt, iph + 4, t.seq);
  put32(pkt, iph + 8, t.ack);
  // The header length in 32-bit words goes in the upper four bits: 20 bytes give 5 and 0x50, 12
  // bytes of options give 8 and 0x80. A length that is no multiple of 4 would be rounded down.
  pkt[iph + 12] = static_cast<std::uint8_t>((tcph / 4) << 4);
  pkt[iph + 13] = t.flags;
  put16(pkt, iph + 14, 65535);
  pkt.insert(pkt.end(), t.options.begin(), t.options.end());
  pkt.insert(pkt.end(), t.payload.begin(), t.payload.end());
  // Last, since the checksum covers the header, options and payload.
  fill_l4_checksum(pkt, iph, 16, 6, t.v6);
  return pkt;
}

inline Bytes udp_packet(const Udp& u) {
  Bytes pkt = ip_header(u.v6, 17, 8 + u.payload.size(), u.ttl, u.id);
  const std::size_t iph = pkt.size();
  pkt.resize(iph + 8, 0);
  put16(pkt, iph, u.sport);
  put16(pkt, iph + 2, u.dport);
  // UDP repeats its length, header included, so it must agree with the length given to the IP
  // header.
  put16(pkt, iph + 4, static_cast<std::uint16_t>(8 + u.payload.size()));
  pkt.insert(pkt.end(), u.payload.begin(), u.payload.end());
  fill_l4_checksum(pkt, iph, 6, 17, u.v6);
  return pkt;
}

// Header and packet as one read from the descriptor.
inline Bytes frame(const virtio::VirtioNetHeader& h, const Bytes& packet,
                   virtio::ByteOrder order = virtio::ByteOrder::Little) {
  // The header isn't compared with the packet, which lets tests pair a packet with false lengths
  // and offsets.
  Bytes out(virtio::kHeaderLen);
  virtio::encode_header(h, out, order);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// The packets of scapy_packets.txt by name.
inline const std::map<std::string, Bytes>& scapy_packets() {
  // Read once, on the first call, and shared after that. If the file can't be opened the map is
  // empty, and at() throws for any name.
  static const std::map<std::string, Bytes> packets = [] {
    std::map<std::string, Bytes> out;
    std::ifstream in(std::string(build_paths::virtio_data_dir) + "/scapy_packets.txt");
    // Name and hex are separated by whitespace, so the hex of a packet must be one unbroken word.
    std::string name, hex;
    while (in >> name >> hex) out[name] = testing::hex(hex);
    return out;
  }();
  return packets;
}

// Output slots of `size` bytes each.
struct Slots {
  // Owns the bytes that the slots point into. It must not be resized once the slots exist, and the
  // slots of a copied Slots would still refer to the original's buffers.
  std::vector<Bytes> storage;
  std::vector<virtio::PacketSlot> slots;
  Slots(std::size_t count, std::size_t size) : storage(count, Bytes(size)) {
    for (auto& s : storage) slots.push_back({s, 0});
  }
  // Copies only the len bytes reported as delivered, not the whole buffer.
  Bytes packet(std::size_t i) const { return Bytes(storage[i].begin(), storage[i].begin() + slots[i].len); }
};

}  // namespace vexa::virtio_test

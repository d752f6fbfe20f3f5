// Whether the kernel takes the TCP super-packets that coalescing makes: two
// adjacent segments addressed to the interface itself, coalesced into one
// GSO frame. They carry TTL 0, so nothing is forwarded whatever happens.
#include <array>
#include <cstring>
#include <string_view>

#include "base/wire.hpp"
#include "proto/virtio/header.hpp"
#include "tun/device.hpp"

namespace vexa::tun {

namespace {

constexpr std::string_view kProbePayload = "vexa-tun-probe-gro";
// 20 bytes of IPv4 header, 20 of TCP header and the 18-byte payload.
constexpr std::size_t kProbeLen = 58;

// Builds one IPv4/TCP segment with the same address as source and destination. Bytes not written
// here stay zero, the TTL and both ports among them.
std::array<std::uint8_t, kProbeLen> probe_segment(const std::array<std::uint8_t, 4>& address, std::uint32_t seq) {
  namespace wire = base::wire;
  std::array<std::uint8_t, kProbeLen> p{};
  const base::ByteSpan b(p);
  p[0] = 0x45;
  wire::store_be16(b.subspan(2), kProbeLen);
  p[9] = 6;
  std::memcpy(p.data() + 12, address.data(), 4);
  std::memcpy(p.data() + 16, address.data(), 4);
  wire::store_be32(b.subspan(24), seq);
  wire::store_be32(b.subspan(28), 1);
  // A data offset of 5 words, meaning 20 bytes without options, and only the ACK flag.
  wire::store_be16(b.subspan(32), 0x5010);
  wire::store_be16(b.subspan(34), 3000);
  std::memcpy(p.data() + 40, kProbePayload.data(), kProbePayload.size());
  // Each checksum is computed while its own field is still zero and after the bytes it covers are
  // in place, so a field changed later would invalidate it.
  wire::store_be16(b.subspan(10), static_cast<std::uint16_t>(~proto::virtio::internet_checksum(b.first(20))));
  const auto pseudo = proto::virtio::pseudo_header_sum(6, address, address, kProbeLen - 20);
  wire::store_be16(b.subspan(36), static_cast<std::uint16_t>(~proto::virtio::internet_checksum(b.subspan(20), pseudo)));
  return p;
}

}  // namespace

io::Task<IoResult<>> probe_tcp_gro(TunDevice& device, std::array<std::uint8_t, 4> address) {
  if (!device.vnet_hdr())
    co_return std::unexpected(
        IoError::with_message(base::IoErrorKind::InvalidInput, "tcp gro probe requires the virtio gso mode"));
  const auto first = probe_segment(address, 1);
  // Sequence 1 + 18 = 19 starts right where the first payload ends, as coalescing needs.
  const auto second = probe_segment(address, 1 + kProbePayload.size());
  const ConstByteSpan batch[] = {first, second};
  auto written = co_await device.write_batch(batch);
  if (!written) device.switch_gro_off();
  co_return written;
}

}  // namespace vexa::tun

// Fuzz target of the SOCKS5 datagram and address codecs and of the
// metadata an address becomes: any bytes are taken apart or refused, what
// is taken apart is written back byte for byte, and the port is read
// big-endian from the address's last two bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inbound/metadata_build.hpp"
#include "proto/socks5.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::fuzz::check;

void check_address(vexa::base::ConstByteSpan addr) {
  namespace socks5 = vexa::proto::socks5;
  const auto declared = socks5::declared_addr_len(addr);
  check(declared && *declared == addr.size());
  const auto md = vexa::inbound::from_socks_addr(addr);
  const auto n = addr.size();
  check(md.destination_port == static_cast<std::uint16_t>((addr[n - 2] << 8) | addr[n - 1]));
  if (addr[0] == socks5::kAtypDomain) check(md.host.empty() || md.host.back() != '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace socks5 = vexa::proto::socks5;
  const vexa::base::ConstByteSpan in(data, size);
  if (const auto decoded = socks5::decode_udp_packet(in)) {
    const auto& [addr, payload] = *decoded;
    check_address(addr);
    const auto encoded = socks5::encode_udp_packet(addr, payload);
    check(encoded && encoded->size() == size && std::equal(encoded->begin(), encoded->end(), data));
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = socks5::parse_addr(text)) check_address(*parsed);
  return 0;
}

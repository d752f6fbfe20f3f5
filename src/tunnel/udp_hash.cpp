/*
 * Feeds strings and IP addresses through SipHash under one lazily drawn key, so the results hold
 * only within this process and must not be stored or compared across runs.
 */
#include "tunnel/udp_hash.hpp"

#include <random>

namespace vexa::tunnel {

namespace {

base::SipKey draw_key() {
  std::random_device rd;
  auto word = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
  return {word(), word()};
}

}  // namespace

const base::SipKey& process_hash_key() {
  // Initialised by the first caller; concurrent first callers wait for it, so all see one key.
  static const base::SipKey key = draw_key();
  return key;
}

std::size_t SipStringHash::operator()(std::string_view s) const {
  base::SipHasher h(1, 3, process_hash_key());
  h.write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  // A terminator, so that "ab","c" and "a","bc" differ in composite keys.
  h.write_u8(0xff);
  return static_cast<std::size_t>(h.finish());
}

std::size_t SipIpHash::operator()(const base::IpAddr& ip) const {
  base::SipHasher h(1, 3, process_hash_key());
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    // The family byte goes in first, so the two address forms never feed the hasher equal input.
    h.write_u8(4);
    h.write(b);
  } else {
    h.write_u8(6);
    h.write(ip.v6_bytes());
  }
  return static_cast<std::size_t>(h.finish());
}

}  // namespace vexa::tunnel

// The UDP side of bench-ss-server for the classic AEAD methods: each
// datagram under a salt of its own (see udp_relay.hpp for the relay).
#pragma once

#include <sys/random.h>

#include <cstdint>
#include <optional>

#include "proto/shadowsocks/udp_packet.hpp"
#include "udp_relay.hpp"

namespace vexa::bench {

// The datagram form of a classic AEAD method, for UdpRelay.
struct SsUdpCodec {
  const proto::shadowsocks::MethodKeys* keys;

  std::optional<base::ByteSpan> open(base::ByteSpan datagram) const {
    auto plain = proto::shadowsocks::open_udp_packet(*keys, datagram);
    return plain ? std::optional(*plain) : std::nullopt;
  }
  std::optional<base::Bytes> seal(base::ConstByteSpan address, base::ConstByteSpan payload) const {
    std::uint8_t salt[32];
    const std::size_t salt_len = keys->key_len();
    if (::getrandom(salt, salt_len, 0) != static_cast<ssize_t>(salt_len)) return std::nullopt;
    auto sealed = proto::shadowsocks::seal_udp_packet(*keys, base::ConstByteSpan(salt, salt_len), address, payload);
    return sealed ? std::optional(std::move(*sealed)) : std::nullopt;
  }
};

}  // namespace vexa::bench

/*
 * Seals and opens one self-contained datagram at a time. Both directions derive a subkey from the
 * master key and the datagram's own salt, build an AEAD context from it and run that in place over
 * everything behind the salt. No state is kept between calls, so a lost or reordered datagram does
 * not affect the next.
 */
#include "proto/shadowsocks/udp_packet.hpp"

#include <algorithm>

#include "crypto/aead.hpp"

namespace vexa::proto::shadowsocks {

namespace {

std::expected<crypto::AeadContext, CipherError> udp_packet_context(const MethodKeys& keys, base::ConstByteSpan salt) {
  if (keys.is_2022()) return std::unexpected(CipherError::unsupported(keys.method));
  if (!keys.master) return std::unexpected(keys.master.error());
  auto subkey = derive_subkey(keys.method, *keys.master, salt);
  if (!subkey) return std::unexpected(std::move(subkey.error()));
  // The kind's number is taken as the algorithm's, so the two enums must agree for the classic
  // methods.
  auto ctx = crypto::AeadContext::create(static_cast<crypto::AeadAlgorithm>(keys.kind), *subkey);
  std::fill(subkey->begin(), subkey->end(), std::uint8_t{0});
  if (!ctx) return std::unexpected(CipherError{CipherFault::Aead});
  return std::move(*ctx);
}

// A constant nonce is acceptable only because each salt gives its own subkey; repeating a salt
// under one master key would repeat the key and nonce pair.
constexpr Nonce kZeroUdpNonce{};

}  // namespace

std::expected<base::Bytes, CipherError> seal_udp_packet(const MethodKeys& keys, base::ConstByteSpan salt,
                                                        base::ConstByteSpan address, base::ConstByteSpan payload) {
  if (keys.is_2022()) return std::unexpected(CipherError::unsupported(keys.method));
  const std::size_t salt_len = keys.key_len();
  if (salt.size() != salt_len) return std::unexpected(CipherError::key_length(salt_len, salt.size()));
  auto ctx = udp_packet_context(keys, salt);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  base::Bytes out;
  out.reserve(salt_len + address.size() + payload.size() + kTagLen);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // Room for the tag must exist before sealing, since the span sealed below runs from the address
  // to the end of the buffer.
  out.resize(out.size() + kTagLen);
  if (!ctx->seal_in_place(kZeroUdpNonce, base::ByteSpan(out).subspan(salt_len)))
    return std::unexpected(CipherError{CipherFault::Aead});
  return out;
}

std::expected<base::ByteSpan, CipherError> open_udp_packet(const MethodKeys& keys, base::ByteSpan packet) {
  if (keys.is_2022()) return std::unexpected(CipherError::unsupported(keys.method));
  const std::size_t salt_len = keys.key_len();
  // A packet of exactly salt plus tag passes and, if the tag verifies, opens to an empty span.
  if (packet.size() < salt_len + kTagLen) return std::unexpected(CipherError{CipherFault::Truncated});
  auto ctx = udp_packet_context(keys, packet.first(salt_len));
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  const base::ByteSpan sealed = packet.subspan(salt_len);
  if (!ctx->open_in_place(kZeroUdpNonce, sealed)) return std::unexpected(CipherError{CipherFault::Aead});
  return sealed.first(sealed.size() - kTagLen);
}

}  // namespace vexa::proto::shadowsocks

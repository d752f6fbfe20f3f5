// Classic AEAD Shadowsocks datagrams: a fresh salt, then the SOCKS5
// address and payload sealed under the salt's subkey with a zero nonce.
// Every datagram is keyed by itself; the master key comes from the entry.
#pragma once

#include <cstddef>
#include <expected>

#include "base/buffer.hpp"
#include "proto/shadowsocks/cipher_error.hpp"
#include "proto/shadowsocks/session_keys.hpp"

namespace vexa::proto::shadowsocks {

// salt || seal(address || payload) || tag. The salt must have the key's
// length (KeyLength); a 2022 method is UnsupportedMethod here.
std::expected<base::Bytes, CipherError> seal_udp_packet(const MethodKeys& keys, base::ConstByteSpan salt,
                                                        base::ConstByteSpan address, base::ConstByteSpan payload);

// Opens a datagram in place; the plaintext (address and payload) inside
// `packet`. Truncated below salt + tag, Aead for a bad tag.
std::expected<base::ByteSpan, CipherError> open_udp_packet(const MethodKeys& keys, base::ByteSpan packet);

}  // namespace vexa::proto::shadowsocks

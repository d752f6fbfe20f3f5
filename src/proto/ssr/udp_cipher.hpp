// The ShadowsocksR datagram cipher: each datagram is IV ‖ the packet under
// a fresh keystream of the method from that IV; the dummy cipher sends the
// packet as it is.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"

namespace vexa::proto::ssr {

// Checks `key` against the kind's key length ("ssr udp cipher conn: 子密钥
// 长度错误: ..."): a session whose every datagram would fail is refused
// when it is opened instead.
base::Result<> check_udp_cipher_key(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key);

// The datagram for `packet`: `iv`, then the packet encrypted from the
// keystream's start. The lengths fail as in the check above.
base::Result<base::Bytes> seal_udp_datagram(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key,
                                            base::ConstByteSpan iv, base::ConstByteSpan packet);

// The packet inside `datagram`, decrypted in place: the bytes behind the
// IV. A datagram shorter than the IV is "ssr udp cipher: short packet (len
// 15 < iv_size 16)".
base::Result<base::ByteSpan> open_udp_datagram(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key,
                                               base::ByteSpan datagram);

}  // namespace vexa::proto::ssr

// The ShadowsocksR datagram cipher: each datagram is IV ‖ the packet under
// a fresh keystream of the method from that IV; the dummy cipher sends the
// packet as it is.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"

namespace vexa::proto::ssr {

// Checks `key` against the kind's key length ("ssr udp cipher conn: 子密钥
// 长度错误: ..."): a session whose every datagram would fail is refused
// when it is opened instead.
base::Result<> check_udp_cipher_key(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key);

// One direction's datagram cipher of a session: each datagram's keystream
// starts at its own IV under the one key. A kind that can start over keeps
// one state for the session, keyed once; the others (RC4-MD5, XChaCha20)
// are built for each datagram, as their keys come from the IV. Not for
// concurrent use.
class UdpDatagramCipher {
 public:
  UdpDatagramCipher(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key, bool decrypt)
      : kind_(kind), key_(key.begin(), key.end()), decrypt_(decrypt) {}

  // The datagram for `packet`, as seal_udp_datagram below.
  base::Result<base::Bytes> seal(base::ConstByteSpan iv, base::ConstByteSpan packet);
  // The packet inside `datagram`, as open_udp_datagram below.
  base::Result<base::ByteSpan> open(base::ByteSpan datagram);

 private:
  base::Result<> apply(base::ConstByteSpan iv, base::ByteSpan data);

  shadowsocks::StreamCipherKind kind_;
  base::Bytes key_;
  bool decrypt_;
  shadowsocks::StreamCipherPtr state_;  // the last datagram's, when it can start over
};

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

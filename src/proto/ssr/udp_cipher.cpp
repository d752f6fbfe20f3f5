/*
 * Turns packets into datagrams of IV plus ciphered bytes, and back. Sealing copies IV and packet
 * into one new buffer and ciphers the part behind the IV there; opening works inside the caller's
 * buffer and returns a view of it. Both directions go through apply, which starts the keystream at
 * the datagram's own IV. The two free functions use a temporary cipher object, so nothing is
 * carried from one call to the next.
 */
#include "proto/ssr/udp_cipher.hpp"

#include <string>

#include "proto/shadowsocks/cipher_error.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"

namespace vexa::proto::ssr {

namespace ss = proto::shadowsocks;

base::Result<> check_udp_cipher_key(ss::StreamCipherKind kind, base::ConstByteSpan key) {
  if (kind == ss::StreamCipherKind::Dummy || key.size() == ss::stream_cipher_key_len(kind)) return {};
  return base::fail(
      ss::layer_error("ssr udp cipher conn", ss::CipherError::key_length(ss::stream_cipher_key_len(kind), key.size())));
}

// Restarts the kept state at this IV, or builds a new one when there is none yet or the restart is
// refused. state_ is replaced only after a successful build.
base::Result<> UdpDatagramCipher::apply(base::ConstByteSpan iv, base::ByteSpan data) {
  if (!state_ || !state_->restart(iv)) {
    auto fresh = ss::new_stream_cipher(kind_, key_, iv, decrypt_);
    if (!fresh) return base::fail(ss::layer_error("ssr udp cipher conn", std::move(fresh.error())));
    state_ = std::move(*fresh);
  }
  // A fresh keystream outlasts any datagram.
  if (!state_->apply(data))
    return base::fail(ss::layer_error("ssr udp cipher conn", ss::CipherError{ss::CipherFault::Aead}));
  return {};
}

base::Result<base::Bytes> UdpDatagramCipher::seal(base::ConstByteSpan iv, base::ConstByteSpan packet) {
  base::Bytes datagram;
  datagram.reserve(iv.size() + packet.size());
  datagram.insert(datagram.end(), iv.begin(), iv.end());
  datagram.insert(datagram.end(), packet.begin(), packet.end());
  if (auto sealed = apply(iv, base::ByteSpan(datagram).subspan(iv.size())); !sealed)
    return base::fail(std::move(sealed.error()));
  return datagram;
}

base::Result<base::ByteSpan> UdpDatagramCipher::open(base::ByteSpan datagram) {
  // The length check must come before the split below. With a 16-byte IV, a 16-byte datagram
  // passes and yields an empty packet.
  const std::size_t iv_len = ss::stream_cipher_iv_len(kind_);
  if (datagram.size() < iv_len)
    return base::fail(base::BaseError::message("ssr udp cipher: short packet (len " + std::to_string(datagram.size()) +
                                               " < iv_size " + std::to_string(iv_len) + ")"));
  const base::ByteSpan packet = datagram.subspan(iv_len);
  if (auto opened = apply(datagram.first(iv_len), packet); !opened) return base::fail(std::move(opened.error()));
  return packet;
}

base::Result<base::Bytes> seal_udp_datagram(ss::StreamCipherKind kind, base::ConstByteSpan key, base::ConstByteSpan iv,
                                            base::ConstByteSpan packet) {
  return UdpDatagramCipher(kind, key, false).seal(iv, packet);
}

base::Result<base::ByteSpan> open_udp_datagram(ss::StreamCipherKind kind, base::ConstByteSpan key,
                                               base::ByteSpan datagram) {
  // The returned view points into `datagram`, not into the temporary cipher, so it lives as long
  // as the caller's buffer.
  return UdpDatagramCipher(kind, key, true).open(datagram);
}

}  // namespace vexa::proto::ssr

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

base::Result<base::Bytes> seal_udp_datagram(ss::StreamCipherKind kind, base::ConstByteSpan key, base::ConstByteSpan iv,
                                            base::ConstByteSpan packet) {
  base::Bytes datagram(iv.begin(), iv.end());
  datagram.insert(datagram.end(), packet.begin(), packet.end());
  auto sealed = ss::encrypt_in_place(kind, key, iv, base::ByteSpan(datagram).subspan(iv.size()));
  if (!sealed) return base::fail(ss::layer_error("ssr udp cipher conn", std::move(sealed.error())));
  return datagram;
}

base::Result<base::ByteSpan> open_udp_datagram(ss::StreamCipherKind kind, base::ConstByteSpan key,
                                               base::ByteSpan datagram) {
  const std::size_t iv_len = ss::stream_cipher_iv_len(kind);
  if (datagram.size() < iv_len)
    return base::fail(base::BaseError::message("ssr udp cipher: short packet (len " + std::to_string(datagram.size()) +
                                               " < iv_size " + std::to_string(iv_len) + ")"));
  const base::ByteSpan packet = datagram.subspan(iv_len);
  auto opened = ss::decrypt_in_place(kind, key, datagram.first(iv_len), packet);
  if (!opened) return base::fail(ss::layer_error("ssr udp cipher conn", std::move(opened.error())));
  return packet;
}

}  // namespace vexa::proto::ssr

// The ShadowsocksR stream cipher as a frame codec: each direction opens
// with its IV, and every byte after it runs through one continuing
// keystream of the method. The local IV leaves with the first write (alone
// when that write is empty); the peer's is read before its first byte.
#pragma once

#include <cstddef>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/shadowsocks/stream_cipher.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::ssr {

class StreamCipherCodec {
 public:
  // `iv` must have the kind's IV length (none for the dummy cipher), else
  // "ssr stream conn: nonce 长度错误: ...". The key is checked when each
  // direction starts: a wrong one fails that direction for good.
  static base::Result<StreamCipherCodec> create(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key,
                                                base::ConstByteSpan iv);

  // What fits one pooled buffer: beside the longest IV in the first frame,
  // the whole buffer behind it (any cut of the bytes is a frame), so a
  // full buffer is ciphered where it lies.
  std::size_t max_payload() const { return encrypter_ ? 65536 : 65536 - 32; }
  std::size_t max_frame() const { return 65536; }
  std::size_t header_len(std::size_t) const { return encrypter_ ? 0 : iv_.size(); }
  std::size_t trailer_len(std::size_t) const { return 0; }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);
  // Once the peer's IV is in, every byte is payload, deciphered where it
  // lies: reads go straight into the reader's buffer.
  bool passes_through() const { return decrypter_ != nullptr; }
  base::Result<> open_through(base::ByteSpan data);
  bool opening_pending() const { return !encrypter_ && !iv_.empty(); }
  // A peer that ends inside its IV ended too early.
  base::BaseError cut_error() const { return base::BaseError::eof(); }

 private:
  StreamCipherCodec(shadowsocks::StreamCipherKind kind, base::ConstByteSpan key, base::ConstByteSpan iv)
      : kind_(kind), key_(key.begin(), key.end()), iv_(iv.begin(), iv.end()) {}

  shadowsocks::StreamCipherKind kind_;
  base::Bytes key_;
  base::Bytes iv_;  // the local one, sent ahead of the first write
  shadowsocks::StreamCipherPtr encrypter_;
  shadowsocks::StreamCipherPtr decrypter_;
};

static_assert(stream::FrameCodec<StreamCipherCodec>);

}  // namespace vexa::proto::ssr

/*
 * Frames a Shadowsocks AEAD connection with one cipher per direction. The first seal derives the
 * write cipher from the stored salt and sends salt and request header once; later calls send bare
 * chunks. Reading waits for the peer's salt, keys the ChunkReader with it and leaves the remaining
 * input to that reader.
 */
#include "proto/shadowsocks/aead_codec.hpp"

#include <algorithm>

namespace vexa::proto::shadowsocks {

std::expected<AeadChunkCodec, CipherError> AeadChunkCodec::create(MethodKeysPtr keys, base::Bytes salt,
                                                                  base::Bytes request_header) {
  if (salt.size() != keys->key_len()) return std::unexpected(CipherError::key_length(keys->key_len(), salt.size()));
  return AeadChunkCodec(std::move(keys), std::move(salt), std::move(request_header));
}

// Size the spans from header_len and max_payload before the call, as the first seal changes both:
// a 7-byte request header leaves 16383 - 7 = 16376 payload bytes, later frames have 16383.
base::Result<> AeadChunkCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  std::size_t at = 0;
  if (!writer_) {
    auto cipher = session_cipher(*keys_, salt_);
    if (!cipher) return base::fail(layer_error(kLayer, std::move(cipher.error())));
    writer_.emplace(std::move(*cipher));
    std::copy(salt_.begin(), salt_.end(), header.begin());
    at = salt_.size();
    salt_ = base::Bytes();
  }
  const std::size_t ahead = header_.size();
  std::copy(header_.begin(), header_.end(), header.begin() + static_cast<std::ptrdiff_t>(at + kSealedLenSize));
  header_ = base::Bytes();
  // The request header and the payload are one sealed unit: the spans lie
  // side by side in one buffer. Later payloads may lie apart.
  const base::ByteSpan unit =
      ahead == 0 ? payload : base::ByteSpan(header.data() + at + kSealedLenSize, ahead + payload.size());
  // The length is sealed before the unit, the order in which the peer opens them.
  if (!seal_length(*writer_, unit.size(), header.subspan(at, kSealedLenSize)) || !seal_unit(*writer_, unit, trailer))
    return base::fail(layer_error(kLayer, CipherError{CipherFault::Aead}));
  return {};
}

base::Result<stream::Opened> AeadChunkCodec::open(base::ByteSpan in) {
  if (reader_.keyed()) return reader_.open(in);
  const std::size_t salt_len = keys_->key_len();
  if (in.size() < salt_len) return stream::Opened{};
  auto cipher = session_cipher(*keys_, in.first(salt_len));
  if (!cipher) return base::fail(reader_.fault(std::move(cipher.error())));
  reader_.key(std::move(*cipher));
  // Consumes the salt alone; the first sealed length is left to the next call.
  return stream::Opened{salt_len, 0, 0};
}

}  // namespace vexa::proto::shadowsocks

/*
 * Seals and opens chunks as two units, a length and then a payload, each with its own tag. The
 * reader alternates between them through pending_: empty means a sealed length comes next, set
 * means a payload of that size does. Short input yields an empty Opened and changes nothing, so
 * the caller can retry with more bytes.
 */
#include "proto/shadowsocks/chunk_frames.hpp"

namespace vexa::proto::shadowsocks {

bool seal_length(ChunkCipher& cipher, std::size_t len, base::ByteSpan sealed_len) {
  sealed_len[0] = static_cast<std::uint8_t>(len >> 8);
  sealed_len[1] = static_cast<std::uint8_t>(len);
  return cipher.seal(sealed_len.first(2), sealed_len.subspan(2).first<kTagLen>());
}

bool seal_unit(ChunkCipher& cipher, base::ByteSpan unit, base::ByteSpan tag) {
  return cipher.seal(unit, tag.first<kTagLen>());
}

base::Result<stream::Opened> ChunkReader::open(base::ByteSpan in) {
  if (!pending_) {
    auto len = open_length(in);
    if (!len) return base::fail(std::move(len.error()));
    if (!*len) return stream::Opened{};
    // The test follows the masking, so with mask 0x3FFF a length of 0xC000 counts as zero too.
    if (**len == 0 && !zero_chunks_) return base::fail(fault(CipherError{CipherFault::ZeroChunk}));
    pending_ = **len;
    return stream::Opened{kSealedLenSize, 0, 0};
  }
  const std::size_t len = *pending_;
  if (in.size() < len + kTagLen) return stream::Opened{};
  if (!cipher_->open(in.first(len + kTagLen))) return base::fail(fault(CipherError{CipherFault::Aead}));
  pending_.reset();
  return stream::Opened{len + kTagLen, 0, len};
}

base::Result<stream::Opened> ChunkReader::open_into(base::ByteSpan in, base::ByteSpan out) {
  const std::size_t len = payload_ahead(in);
  // Zero covers a length not yet opened, an incomplete payload and an empty chunk; open handles
  // all three, and also a payload too big for `out`.
  if (len == 0 || len > out.size()) return open(in);
  if (!cipher_->open_to(in.first(len + kTagLen), out.first(len)))
    return base::fail(fault(CipherError{CipherFault::Aead}));
  pending_.reset();
  return stream::Opened{.frame_len = len + kTagLen, .payload_len = len, .into = true};
}

base::Result<std::optional<std::size_t>> ChunkReader::open_length(base::ByteSpan in) {
  if (in.size() < kSealedLenSize) return std::nullopt;
  if (!cipher_->open(in.first(kSealedLenSize))) return base::fail(fault(CipherError{CipherFault::Aead}));
  // Big-endian, then masked: bytes 0xC1 0x05 under 0x3FFF give 0x0105, or 261.
  return (std::size_t{in[0]} << 8 | in[1]) & length_mask_;
}

}  // namespace vexa::proto::shadowsocks

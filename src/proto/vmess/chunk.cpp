/*
 * Seals and opens the length-prefixed chunks of a connection. ChunkCodec owns one ChunkCipher for
 * each direction, and each counts its own chunks, so chunks have to be sealed and opened once each
 * and in stream order. A client codec starts with response_ set, and open goes to open_response
 * until that header has been verified. A server codec starts with opening_ set, and its first seal
 * writes it out. After that seal_header writes the lengths that whole_chunk reads back. An empty
 * Opened asks for more input.
 */
#include "proto/vmess/chunk.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/md5.hpp"
#include "base/wire.hpp"

namespace vexa::proto::vmess {

std::string VmessError::message() const {
  switch (kind_) {
    case Kind::UnsupportedSecurity: return "unsupported security: " + std::to_string(value_);
    case Kind::SizeTooLarge:
      return "buffer is larger than standard: " + std::to_string(value_) + " > " + std::to_string(kMaxChunkLen);
    case Kind::DecryptFailed: return "aead open failed";
  }
  return "aead open failed";
}

std::expected<ChunkCipher, VmessError> ChunkCipher::body_aead(std::uint8_t security, const Key16& key,
                                                              const Key16& iv) {
  std::optional<crypto::AeadContext> aead;
  if (security == static_cast<std::uint8_t>(Security::Aes128Gcm)) {
    aead = crypto::AeadContext::create(crypto::AeadAlgorithm::Aes128Gcm, key);
  } else if (security == static_cast<std::uint8_t>(Security::Chacha20Poly1305)) {
    std::array<std::uint8_t, 32> wide{};
    const auto first = base::md5_digest(key);
    const auto second = base::md5_digest(first);
    std::copy(first.begin(), first.end(), wide.begin());
    std::copy(second.begin(), second.end(), wide.begin() + 16);
    aead = crypto::AeadContext::create(crypto::AeadAlgorithm::ChaCha20Poly1305, wide);
  } else {
    // Security::None ends up here as well; chunk_cipher answers it before calling.
    return std::unexpected(VmessError::unsupported_security(security));
  }
  if (!aead) std::abort();  // keys of the algorithms' own lengths
  return ChunkCipher(std::move(aead), iv);
}

std::array<std::uint8_t, crypto::kAeadNonceLen> ChunkCipher::next_nonce() {
  std::array<std::uint8_t, crypto::kAeadNonceLen> nonce{};
  // The counter fills bytes 0 and 1, big-endian: counter 258 gives 01 02. The IV's own first two
  // bytes are not used.
  base::wire::store_be16(nonce, counter_);
  std::copy_n(iv_.begin() + 2, 10, nonce.begin() + 2);
  // Moves on with each nonce handed out, so an extra or missing call on one side makes every later
  // chunk fail until the counters agree again.
  ++counter_;
  return nonce;
}

void ChunkCipher::seal(base::ByteSpan data, crypto::AeadTag tag) {
  // Without AEAD nothing is written to the tag and the counter stays where it is.
  if (!aead_) return;
  const auto nonce = next_nonce();
  if (!aead_->seal(nonce, data, tag)) std::abort();  // the library fails only on its own faults
}

void ChunkCipher::seal_to(base::ConstByteSpan in, base::ByteSpan out, crypto::AeadTag tag) {
  if (!aead_) {
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  const auto nonce = next_nonce();
  if (!aead_->seal_to(nonce, in, out, tag)) std::abort();  // the library fails only on its own faults
}

bool ChunkCipher::open_to(base::ConstByteSpan chunk, base::ByteSpan out) {
  if (!aead_) {
    std::copy(chunk.begin(), chunk.end(), out.begin());
    return true;
  }
  const auto nonce = next_nonce();
  return aead_->open_to(nonce, chunk, out);
}

bool ChunkCipher::open(base::ByteSpan chunk) {
  if (!aead_) return true;
  const auto nonce = next_nonce();
  return aead_->open_in_place(nonce, chunk);
}

std::expected<ChunkCipher, VmessError> chunk_cipher(Security security, const Key16& key, const Key16& iv) {
  // Answered here because body_aead knows only the two AEAD codes.
  if (security == Security::None) return ChunkCipher::none();
  return ChunkCipher::body_aead(static_cast<std::uint8_t>(security), key, iv);
}

ChunkCodec ChunkCodec::client(ChunkCipher write, ChunkCipher read, const Key16& response_key, const Key16& response_iv,
                              std::uint8_t response_auth) {
  ChunkCodec codec(std::move(write), std::move(read), true);
  codec.response_ = ResponseCheck{response_key, response_iv, response_auth, std::nullopt};
  return codec;
}

ChunkCodec ChunkCodec::server(ChunkCipher write, ChunkCipher read,
                              const std::array<std::uint8_t, kResponseHeaderLen>& response_header) {
  ChunkCodec codec(std::move(write), std::move(read), false);
  codec.opening_ = response_header;
  return codec;
}

std::size_t ChunkCodec::max_frame() const {
  // Once the response's length is known it sets the bound. Before that, and for chunks, the limit
  // is 2 + 17408 = 17410.
  if (response_ && response_->announced) return kResponseLengthBlockLen + *response_->announced + crypto::kAeadTagLen;
  return 2 + kMaxChunkLen;
}

std::size_t ChunkCodec::header_len(std::size_t n) const {
  // An empty write while the opening is pending needs room for the response header alone. Once
  // that has gone, an empty write does make a chunk, whose length field is just the overhead.
  return (opening_ ? kResponseHeaderLen : 0) + (chunk_follows(n) ? 2 : 0);
}

std::size_t ChunkCodec::trailer_len(std::size_t n) const { return chunk_follows(n) ? write_.overhead() : 0; }

bool ChunkCodec::seal_header(base::ByteSpan& header, std::size_t n) {
  // Worked out before opening_ is reset, because chunk_follows looks at it: afterwards an empty
  // first write would wrongly count as a chunk.
  const bool chunk = chunk_follows(n);
  if (opening_) {
    std::copy(opening_->begin(), opening_->end(), header.begin());
    // The caller's span moves on too, so the length lands right behind the response header.
    header = header.subspan(kResponseHeaderLen);
    opening_.reset();
  }
  // The length covers the tag: 100 bytes of payload are announced as 116 under AEAD and as 100
  // without.
  if (chunk) base::wire::store_be16(header, static_cast<std::uint16_t>(n + write_.overhead()));
  return chunk;
}

base::Result<> ChunkCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  // seal_header has to stay first in the condition. It writes the opening and the length, which an
  // unsealed body needs as well.
  if (seal_header(header, payload.size()) && write_.sealed())
    write_.seal(payload, trailer.first<crypto::kAeadTagLen>());
  return {};
}

base::Result<> ChunkCodec::seal_from(base::ByteSpan header, base::ConstByteSpan from, base::ByteSpan payload,
                                     base::ByteSpan trailer) {
  if (seal_header(header, from.size())) write_.seal_to(from, payload, trailer.first<crypto::kAeadTagLen>());
  return {};
}

base::BaseError ChunkCodec::error(VmessError e) const {
  // Shown as users read it, the layer first: the house Extended error
  // would put the cause in front.
  if (client_) return base::BaseError::message("vmess conn: " + e.message());
  return base::BaseError::message(e.message());
}

base::Result<stream::Opened> ChunkCodec::open_response(base::ByteSpan in) {
  ResponseCheck& check = *response_;
  if (in.size() < kResponseLengthBlockLen) return stream::Opened{};
  if (!check.announced) {
    auto len = open_response_length(check.key, check.iv, in.first<kResponseLengthBlockLen>());
    if (!len) return base::fail(std::move(len.error()));
    // Kept across calls, so that when the payload is still incomplete the next call does not open
    // the length block a second time.
    check.announced = *len;
  }
  const std::size_t sealed = *check.announced + crypto::kAeadTagLen;
  // The size test above keeps this subtraction from wrapping.
  if (in.size() - kResponseLengthBlockLen < sealed) return stream::Opened{};
  auto ok = open_response_payload(check.key, check.iv, check.auth, in.subspan(kResponseLengthBlockLen, sealed));
  if (!ok) return base::fail(std::move(ok.error()));
  // From here on open treats the input as chunks. The response itself is returned as a frame with
  // no payload.
  response_.reset();
  return stream::Opened{kResponseLengthBlockLen + sealed, 0, 0};
}

base::Result<std::optional<std::size_t>> ChunkCodec::whole_chunk(base::ConstByteSpan in) const {
  if (in.size() < 2) return std::nullopt;
  const std::size_t len = base::wire::load_be16(in);
  // Tested before waiting for the body, so an oversized chunk fails on its two length bytes: 17408
  // passes, 17409 does not.
  if (len > kMaxChunkLen) return base::fail(error(VmessError::size_too_large(len)));
  if (in.size() - 2 < len) return std::nullopt;
  return len;
}

std::size_t ChunkCodec::payload_ahead(base::ConstByteSpan in) const {
  if (response_) return 0;
  const auto len = whole_chunk(in);
  // A bad length, an incomplete chunk and one with no payload all give 0. open_into passes these
  // to open, which tells them apart and reports the error.
  if (!len || !*len || **len < read_.overhead()) return 0;
  return **len - read_.overhead();
}

base::Result<stream::Opened> ChunkCodec::open_into(base::ByteSpan in, base::ByteSpan out) {
  const std::size_t payload = payload_ahead(in);
  // open takes whatever cannot go straight to out: the response, errors, empty chunks and payloads
  // too long for it. Past this line the whole chunk is known to be in the input.
  if (payload == 0 || payload > out.size()) return open(in);
  const std::size_t len = payload + read_.overhead();
  if (!read_.open_to(in.subspan(2, len), out.first(payload))) return base::fail(error(VmessError::decrypt_failed()));
  return stream::Opened{.frame_len = 2 + len, .payload_len = payload, .into = true};
}

base::Result<stream::Opened> ChunkCodec::open(base::ByteSpan in) {
  if (response_) return open_response(in);
  auto whole = whole_chunk(in);
  if (!whole) return base::fail(std::move(whole.error()));
  if (!*whole) return stream::Opened{};
  const std::size_t len = **whole;
  // An unsealed payload is used where it lies, right after the two length bytes.
  if (!read_.sealed()) return stream::Opened{2 + len, 2, len};
  if (len < crypto::kAeadTagLen || !read_.open(in.subspan(2, len))) {
    // Too short to hold a tag. The empty open is there only to move the counter on, as for any
    // other sealed chunk that fails; its result does not matter.
    if (len < crypto::kAeadTagLen) (void)read_.open({});
    return base::fail(error(VmessError::decrypt_failed()));
  }
  // For a length of 116 the frame is 118 bytes, with 100 bytes of plaintext from offset 2.
  return stream::Opened{2 + len, 2, len - crypto::kAeadTagLen};
}

}  // namespace vexa::proto::vmess

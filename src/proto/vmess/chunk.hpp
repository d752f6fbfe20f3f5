// The VMess body: a sequence of chunks, each a big-endian length and then
// the bytes (AEAD: ciphertext and tag, nonce = the 16-bit chunk counter and
// bytes 2..11 of the direction's IV). ChunkCodec is the stream codec of
// both roles; the client's first frame read is the response header, the
// server's first frame written carries it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "crypto/aead.hpp"
#include "proto/vmess/header.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::vmess {

// The largest length field a reader takes (0x4400), and the most plaintext
// a writer puts in one chunk.
inline constexpr std::size_t kMaxChunkLen = 17408;
inline constexpr std::size_t kMaxAeadPiece = 16368;
inline constexpr std::size_t kMaxPlainPiece = 16384;

class VmessError final : public base::ErrorObject {
 public:
  enum class Kind : std::uint8_t { UnsupportedSecurity, SizeTooLarge, DecryptFailed };

  static VmessError unsupported_security(std::uint8_t code) { return {Kind::UnsupportedSecurity, code}; }
  static VmessError size_too_large(std::size_t length) { return {Kind::SizeTooLarge, length}; }
  static VmessError decrypt_failed() { return {Kind::DecryptFailed, 0}; }

  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  VmessError(Kind kind, std::size_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::size_t value_;
};

// One direction's body cipher and its chunk counter, which wraps after
// 65536 chunks as every peer's does.
class ChunkCipher {
 public:
  static ChunkCipher none() { return ChunkCipher(std::nullopt, {}); }
  // AES-128-GCM keyed with `key` (3), or ChaCha20-Poly1305 keyed with
  // MD5(key) and MD5(MD5(key)) (4).
  static std::expected<ChunkCipher, VmessError> body_aead(std::uint8_t security, const Key16& key, const Key16& iv);

  bool sealed() const { return aead_.has_value(); }
  std::uint16_t counter() const { return counter_; }
  // Tag bytes per chunk: 16, or 0 without AEAD.
  std::size_t overhead() const { return sealed() ? crypto::kAeadTagLen : 0; }

  void seal(base::ByteSpan data, crypto::AeadTag tag);
  // `in` sealed into `out` (as long, apart from it); copied without AEAD.
  void seal_to(base::ConstByteSpan in, base::ByteSpan out, crypto::AeadTag tag);
  // `chunk` is ciphertext and tag; the counter moves on whatever the outcome.
  bool open(base::ByteSpan chunk);
  // The same with the plaintext put into `out` (overhead() bytes shorter
  // than `chunk`, apart from it).
  bool open_to(base::ConstByteSpan chunk, base::ByteSpan out);

 private:
  ChunkCipher(std::optional<crypto::AeadContext> aead, const Key16& iv) : aead_(std::move(aead)), iv_(iv) {}
  std::array<std::uint8_t, crypto::kAeadNonceLen> next_nonce();

  std::optional<crypto::AeadContext> aead_;
  Key16 iv_;
  std::uint16_t counter_ = 0;
};

// The cipher of a security code; None for 5.
std::expected<ChunkCipher, VmessError> chunk_cipher(Security security, const Key16& key, const Key16& iv);

class ChunkCodec {
 public:
  // The client: reads the response sealed under `response_key`/`_iv`
  // carrying `response_auth` first.
  static ChunkCodec client(ChunkCipher write, ChunkCipher read, const Key16& response_key, const Key16& response_iv,
                           std::uint8_t response_auth);
  // The server: `response_header` leads its first frame written, an empty
  // write included.
  static ChunkCodec server(ChunkCipher write, ChunkCipher read,
                           const std::array<std::uint8_t, kResponseHeaderLen>& response_header);

  // A read returns one chunk's plaintext at most, never two joined: the
  // chunks are datagrams.
  void keep_chunks_apart() { chunks_apart_ = true; }
  bool separate_payloads() const { return chunks_apart_; }

  std::size_t max_payload() const { return write_.sealed() ? kMaxAeadPiece : kMaxPlainPiece; }
  std::size_t max_frame() const;
  std::size_t header_len(std::size_t n) const;
  std::size_t trailer_len(std::size_t n) const;
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  // As seal, the payload taken from `from` and sealed into `payload`: the
  // copy into the frame and the cipher in one pass.
  base::Result<> seal_from(base::ByteSpan header, base::ConstByteSpan from, base::ByteSpan payload,
                           base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);
  // As open, but a chunk whose payload fits `out` is opened there
  // (Opened::into) rather than in place.
  base::Result<stream::Opened> open_into(base::ByteSpan in, base::ByteSpan out);
  // The payload length of the whole chunk at the front of `in` once the
  // response is behind; 0 while it is not, or for no whole chunk.
  std::size_t payload_ahead(base::ConstByteSpan in) const;
  bool opening_pending() const { return opening_.has_value(); }
  // Once the server's response header has gone, a chunk's length, payload
  // and tag may lie apart: over a socket a write seals its chunks where
  // they lie and sends several in one gathered call.
  bool seals_apart() const { return !opening_.has_value(); }
  base::BaseError cut_error() const { return base::BaseError::eof(); }

 private:
  struct ResponseCheck {
    Key16 key;
    Key16 iv;
    std::uint8_t auth;
    std::optional<std::size_t> announced;
  };

  ChunkCodec(ChunkCipher write, ChunkCipher read, bool client)
      : write_(std::move(write)), read_(std::move(read)), client_(client) {}
  bool chunk_follows(std::size_t n) const { return n > 0 || !opening_; }
  // The header of the chunk sealing `n` bytes (the opening first, if
  // pending); whether a chunk follows it.
  bool seal_header(base::ByteSpan& header, std::size_t n);
  // The length of the whole chunk at the front of `in` (its field), none
  // when more bytes are needed; a length over the limit fails.
  base::Result<std::optional<std::size_t>> whole_chunk(base::ConstByteSpan in) const;
  base::Result<stream::Opened> open_response(base::ByteSpan in);
  base::BaseError error(VmessError e) const;

  ChunkCipher write_;
  ChunkCipher read_;
  bool client_;
  bool chunks_apart_ = false;
  std::optional<ResponseCheck> response_;
  std::optional<std::array<std::uint8_t, kResponseHeaderLen>> opening_;
};

static_assert(stream::FrameCodec<ChunkCodec>);

}  // namespace vexa::proto::vmess

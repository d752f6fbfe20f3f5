// The sealed-length, sealed-payload chunks both Shadowsocks stream forms
// carry after their opening bytes, as pieces their codecs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::shadowsocks {

// A sealed length: 2 bytes and their tag.
inline constexpr std::size_t kSealedLenSize = 2 + kTagLen;

// What a read of the stream beneath takes while the server sends faster
// than it is read (a download): some sixteen chunks, so that one read, and
// the acknowledgement and wake-up of the server it costs, serves about
// 256 KiB of payload rather than four chunks.
inline constexpr std::size_t kBusyReadRoom = 262144;

// Writes `len` big-endian into the front of `sealed_len` (kSealedLenSize
// bytes) and seals it there.
bool seal_length(ChunkCipher& cipher, std::size_t len, base::ByteSpan sealed_len);

// Seals `unit` in place, its tag into `tag` (kTagLen bytes).
bool seal_unit(ChunkCipher& cipher, base::ByteSpan unit, base::ByteSpan tag);

// The reading half's chunk steps. Each takes the bytes at a frame boundary
// and answers as FrameCodec::open does; failures are the layer's
// "<layer>: <cipher text>".
class ChunkReader {
 public:
  ChunkReader(std::string_view layer, std::uint16_t length_mask, bool zero_chunks)
      : layer_(layer), length_mask_(length_mask), zero_chunks_(zero_chunks) {}

  bool keyed() const { return cipher_.has_value(); }
  void key(ChunkCipher cipher) { cipher_.emplace(std::move(cipher)); }
  ChunkCipher& cipher() { return *cipher_; }

  // A payload of `len` bytes comes next without a sealed length of its own.
  void expect_payload(std::size_t len) { pending_ = len; }
  bool mid_frame() const { return pending_.has_value(); }
  // The largest frame the reader waits for now, at least `floor`.
  std::size_t frame_room(std::size_t floor) const {
    return pending_ && *pending_ + kTagLen > floor ? *pending_ + kTagLen : floor;
  }

  // The next sealed length or sealed payload.
  base::Result<stream::Opened> open(base::ByteSpan in);
  // As open, but a sealed payload that is whole in `in` and fits `out` is
  // opened there (Opened::into) rather than in place.
  base::Result<stream::Opened> open_into(base::ByteSpan in, base::ByteSpan out);
  // The length of the sealed payload at the front of `in` once its length
  // is open and all of it is there; 0 otherwise (an empty one too).
  std::size_t payload_ahead(base::ConstByteSpan in) const {
    return pending_ && in.size() >= *pending_ + kTagLen ? *pending_ : 0;
  }
  // The sealed length at the front of `in` opened, whatever its value, for
  // a codec that gives a zero its own meaning: none while `in` holds less
  // than kSealedLenSize bytes. The payload is not expected yet
  // (expect_payload).
  base::Result<std::optional<std::size_t>> open_length(base::ByteSpan in);

  base::BaseError fault(CipherError error) const { return layer_error(layer_, std::move(error)); }

 private:
  std::string_view layer_;
  std::uint16_t length_mask_;
  bool zero_chunks_;  // taken and skipped, else refused as ZeroChunk
  std::optional<ChunkCipher> cipher_;
  std::optional<std::size_t> pending_;  // the payload length read last
};

}  // namespace vexa::proto::shadowsocks

// The Shadowsocks 2022 stream as a frame codec (client side). The request
// opens with the salt, a sealed fixed header (type 0, timestamp, the
// variable header's length) and a sealed variable header (destination,
// padding, the first payload bytes); the response with the server's salt, a
// sealed header that echoes the request salt and announces the first
// chunk's length, and that chunk. Then both directions carry chunks of a
// sealed 16-bit length and a sealed payload; empty chunks are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/chunk_frames.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::shadowsocks {

// The padding a short first payload hides behind: 1 to this many zero
// bytes below this many payload bytes, none from there on.
inline constexpr std::size_t kRequestPaddingMax = 900;

class Ss2022Codec {
 public:
  // Pieces of a later write: 2 + 16 + piece + 16 stays within 32 KiB.
  static constexpr std::size_t kMaxPiece = 32734;
  // Salt and both request headers stay within 32 KiB: 32768 less the
  // sealed fixed header.
  static constexpr std::size_t kHeadBudget = 32741;
  static constexpr std::size_t kFixedHeaderLen = 1 + 8 + 2;

  // `salt` must have the method's key length (else KeyLength);
  // `destination` is the SOCKS5 address; `padding` (1 to 900) is used when
  // the first payload is shorter than 900 bytes.
  static std::expected<Ss2022Codec, CipherError> create(MethodKeysPtr keys, base::Bytes salt, base::Bytes destination,
                                                        std::uint64_t timestamp, std::size_t padding);

  std::size_t max_payload() const;
  std::size_t max_frame() const { return reader_.frame_room(kReadFloor); }
  std::size_t busy_read_room() const { return kBusyReadRoom; }
  std::size_t header_len(std::size_t n) const;
  std::size_t trailer_len(std::size_t) const { return kTagLen; }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);
  // Past the response header, payloads whole in `in` are opened straight
  // into the reader's buffer.
  base::Result<stream::Opened> open_into(base::ByteSpan in, base::ByteSpan out) {
    return response_read_ ? reader_.open_into(in, out) : open(in);
  }
  std::size_t payload_ahead(base::ConstByteSpan in) const { return response_read_ ? reader_.payload_ahead(in) : 0; }

  // The salt and request header wait for the first write, an empty one too.
  bool opening_pending() const { return !writer_; }
  // Behind the request a frame's length, payload and tag may lie apart.
  bool seals_apart() const { return writer_.has_value(); }
  base::BaseError cut_error() const { return base::BaseError::eof(); }
  bool mid_frame() const { return reader_.mid_frame(); }

 private:
  static constexpr std::string_view kLayer = "ss2022 conn";
  // The read buffer's usual size, a pooled one; a longer chunk grows it.
  static constexpr std::size_t kReadFloor = 32768;

  Ss2022Codec(MethodKeysPtr keys, base::Bytes salt, base::Bytes destination, std::uint64_t timestamp,
              std::size_t padding)
      : keys_(std::move(keys)),
        salt_(std::move(salt)),
        destination_(std::move(destination)),
        timestamp_(timestamp),
        padding_(padding),
        reader_(kLayer, 0xFFFF, true) {}

  std::size_t padding_for(std::size_t n) const { return n < kRequestPaddingMax ? padding_ : 0; }
  base::Result<> seal_request(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open_response(base::ByteSpan in);

  MethodKeysPtr keys_;
  base::Bytes salt_;         // the request salt, which the response echoes
  base::Bytes destination_;  // until the request is sealed
  std::uint64_t timestamp_;
  std::size_t padding_;
  std::optional<ChunkCipher> writer_;
  bool response_salt_read_ = false;
  bool response_read_ = false;
  ChunkReader reader_;
};

static_assert(stream::FrameCodec<Ss2022Codec>);

}  // namespace vexa::proto::shadowsocks

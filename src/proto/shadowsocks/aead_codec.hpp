// The classic Shadowsocks AEAD stream as a frame codec: each direction
// opens with its salt, then carries chunks of a sealed length (the top two
// bits ignored) and a sealed payload of 1 to 16383 bytes. The client's
// first chunk starts with the destination's SOCKS5 address.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/chunk_frames.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::shadowsocks {

class AeadChunkCodec {
 public:
  static constexpr std::size_t kMaxChunk = 0x3FFF;

  // `salt` must have the method's key length (else KeyLength); the request
  // header goes out in front of the first payload.
  static std::expected<AeadChunkCodec, CipherError> create(MethodKeysPtr keys, base::Bytes salt,
                                                           base::Bytes request_header);

  std::size_t max_payload() const { return kMaxChunk - header_.size(); }
  std::size_t max_frame() const { return kMaxChunk + kTagLen; }
  std::size_t busy_read_room() const { return kBusyReadRoom; }
  std::size_t header_len(std::size_t) const { return (writer_ ? 0 : salt_.size()) + kSealedLenSize + header_.size(); }
  std::size_t trailer_len(std::size_t) const { return kTagLen; }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);
  // Payloads whole in `in` are opened straight into the reader's buffer.
  base::Result<stream::Opened> open_into(base::ByteSpan in, base::ByteSpan out) {
    return reader_.keyed() ? reader_.open_into(in, out) : open(in);
  }
  std::size_t payload_ahead(base::ConstByteSpan in) const { return reader_.payload_ahead(in); }

  // The salt and request header wait for the first write, an empty one too.
  bool opening_pending() const { return !writer_; }
  // Behind the first frame a frame's length, payload and tag may lie apart.
  bool seals_apart() const { return writer_.has_value(); }
  base::BaseError cut_error() const { return base::BaseError::eof(); }
  bool mid_frame() const { return reader_.mid_frame(); }

 private:
  AeadChunkCodec(MethodKeysPtr keys, base::Bytes salt, base::Bytes request_header)
      : keys_(std::move(keys)),
        salt_(std::move(salt)),
        header_(std::move(request_header)),
        reader_(kLayer, kMaxChunk, false) {}

  static constexpr std::string_view kLayer = "ss aead conn";

  MethodKeysPtr keys_;
  // Until the first frame is sealed: the salt it starts with and the
  // request header it carries.
  base::Bytes salt_;
  base::Bytes header_;
  std::optional<ChunkCipher> writer_;
  ChunkReader reader_;
};

static_assert(stream::FrameCodec<AeadChunkCodec>);

}  // namespace vexa::proto::shadowsocks

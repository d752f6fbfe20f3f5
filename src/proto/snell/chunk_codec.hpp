// Snell's stream as a frame codec: the Shadowsocks AEAD chunks (a salt
// each way, then sealed lengths and sealed payloads of 1 to 16383 bytes)
// keyed by Argon2id of the pre-shared key. An empty write is a sealed length
// of 0 alone, the end of a request. Read back, such a zero is refused, or,
// on a stream whose requests follow one another (version 2), taken as the
// end of the server's answer: nothing further is opened until resume(). A
// UDP conversation reads each chunk as one datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/chunk_frames.hpp"
#include "proto/snell/kdf.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::snell {

using Salt = std::array<std::uint8_t, kSaltLen>;
using PskPtr = std::shared_ptr<const base::Bytes>;

enum class ChunkUse : std::uint8_t {
  OneRequest,    // a zero length is refused
  Requests,      // a zero length ends the answer
  Conversation,  // chunks are datagrams, never joined
};

class SnellChunkCodec {
 public:
  static constexpr std::size_t kMaxChunk = 0x3FFF;

  SnellChunkCodec(PskPtr psk, std::uint8_t version, Salt salt, ChunkUse use)
      : psk_(std::move(psk)), version_(version), use_(use), salt_(salt), reader_(kLayer, kMaxChunk, false) {}

  std::size_t max_payload() const { return kMaxChunk; }
  std::size_t max_frame() const { return kMaxChunk + shadowsocks::kTagLen; }
  std::size_t header_len(std::size_t) const { return (writer_ ? 0 : kSaltLen) + shadowsocks::kSealedLenSize; }
  std::size_t trailer_len(std::size_t n) const { return n == 0 ? 0 : shadowsocks::kTagLen; }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);
  // Payloads whole in `in` are opened straight into the reader's buffer.
  base::Result<stream::Opened> open_into(base::ByteSpan in, base::ByteSpan out) {
    return reader_.mid_frame() && !ended_ ? reader_.open_into(in, out) : open(in);
  }
  std::size_t payload_ahead(base::ConstByteSpan in) const { return ended_ ? 0 : reader_.payload_ahead(in); }

  bool opening_pending() const { return !writer_; }
  // Behind the salt a frame's length, payload and tag may lie apart.
  bool seals_apart() const { return writer_.has_value(); }
  bool seals_empty() const { return true; }
  bool separate_payloads() const { return use_ == ChunkUse::Conversation; }
  base::BaseError cut_error() const { return base::BaseError::eof(); }
  bool mid_frame() const { return reader_.mid_frame(); }

  // A zero length has ended the server's answer.
  bool at_end() const { return ended_; }
  void resume() { ended_ = false; }

 private:
  static constexpr std::string_view kLayer = "ss aead conn";

  PskPtr psk_;
  std::uint8_t version_;
  ChunkUse use_;
  bool ended_ = false;
  Salt salt_;  // sent in front of the first frame
  std::optional<shadowsocks::ChunkCipher> writer_;
  shadowsocks::ChunkReader reader_;
};

static_assert(stream::FrameCodec<SnellChunkCodec>);

}  // namespace vexa::proto::snell

/*
 * Turns writes into sealed chunks and reads them back, keying each direction on first use: the
 * writer from its own salt, the reader from the salt that arrives first. Each call to open takes
 * one step, salt, length or payload, so some calls consume bytes without yielding data.
 */
#include "proto/snell/chunk_codec.hpp"

#include <algorithm>

namespace vexa::proto::snell {

namespace ss = shadowsocks;

base::Result<> SnellChunkCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  std::size_t at = 0;
  if (!writer_) {
    auto cipher = session_cipher(*psk_, version_, salt_);
    if (!cipher) return base::fail(ss::layer_error(kLayer, std::move(cipher.error())));
    writer_.emplace(std::move(*cipher));
    // The salt travels in clear ahead of the first sealed length, since the peer needs it to
    // derive the key.
    std::copy(salt_.begin(), salt_.end(), header.begin());
    at = kSaltLen;
  }
  const bool sealed = ss::seal_length(*writer_, payload.size(), header.subspan(at, ss::kSealedLenSize)) &&
                      (payload.empty() || ss::seal_unit(*writer_, payload, trailer));
  if (!sealed) return base::fail(ss::layer_error(kLayer, ss::CipherError{ss::CipherFault::Aead}));
  return {};
}

base::Result<stream::Opened> SnellChunkCodec::open(base::ByteSpan in) {
  if (ended_) return stream::Opened{};
  if (!reader_.keyed()) {
    if (in.size() < kSaltLen) return stream::Opened{};
    auto cipher = session_cipher(*psk_, version_, in.first(kSaltLen));
    if (!cipher) return base::fail(reader_.fault(std::move(cipher.error())));
    reader_.key(std::move(*cipher));
    return stream::Opened{kSaltLen, 0, 0};
  }
  // A length was taken by an earlier call, so these bytes are its payload.
  if (reader_.mid_frame()) return reader_.open(in);
  auto len = reader_.open_length(in);
  if (!len) return base::fail(std::move(len.error()));
  if (!*len) return stream::Opened{};
  // Zero ends the answer only for Requests, and later calls then consume nothing until resume().
  if (**len == 0) {
    if (use_ != ChunkUse::Requests) return base::fail(reader_.fault(ss::CipherError{ss::CipherFault::ZeroChunk}));
    ended_ = true;
  } else {
    reader_.expect_payload(**len);
  }
  return stream::Opened{ss::kSealedLenSize, 0, 0};
}

}  // namespace vexa::proto::snell

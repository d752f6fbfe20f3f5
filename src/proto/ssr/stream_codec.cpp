/*
 * Encrypts and decrypts a connection's bytes in place, with a separate cipher for each direction.
 * Each cipher is made on first use: the first seal puts the local IV into the header room, and the
 * first open that has enough input takes the peer's IV from its front. From then on the keystream
 * continues from call to call, so bytes must pass through each direction once and in wire order.
 */
#include "proto/ssr/stream_codec.hpp"

#include <algorithm>
#include <utility>

#include "proto/shadowsocks/cipher_error.hpp"

namespace vexa::proto::ssr {

namespace {

namespace ss = proto::shadowsocks;

constexpr std::string_view kLayer = "ssr stream conn";

// A ChaCha20 counter would wrap next: its blocks would come round again,
// which would give the keystream away.
base::BaseError keystream_exhausted() {
  return base::BaseError::message(std::string(kLayer) + ": keystream exhausted");
}

}  // namespace

base::Result<StreamCipherCodec> StreamCipherCodec::create(ss::StreamCipherKind kind, base::ConstByteSpan key,
                                                          base::ConstByteSpan iv) {
  const std::size_t want = ss::stream_cipher_iv_len(kind);
  // Checked up front because seal later copies the whole IV into the header.
  if (iv.size() != want)
    return base::fail(ss::layer_error(kLayer, ss::CipherError{ss::CipherFault::NonceLength, want, iv.size()}));
  return StreamCipherCodec(kind, key, iv);
}

base::Result<> StreamCipherCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan) {
  if (!encrypter_) {
    auto cipher = ss::new_stream_cipher(kind_, key_, iv_, false);
    if (!cipher) return base::fail(ss::layer_error(kLayer, std::move(cipher.error())));
    // The first header must have room for the whole IV; later calls leave the header untouched.
    std::copy(iv_.begin(), iv_.end(), header.begin());
    encrypter_ = std::move(*cipher);
  }
  if (!encrypter_->apply(payload)) return base::fail(keystream_exhausted());
  return {};
}

base::Result<stream::Opened> StreamCipherCodec::open(base::ByteSpan in) {
  std::size_t iv_len = 0;
  if (!decrypter_) {
    iv_len = ss::stream_cipher_iv_len(kind_);
    // No decrypter is made yet, so the next call must again begin with the first IV byte.
    if (in.size() < iv_len) return stream::Opened{};
    auto cipher = ss::new_stream_cipher(kind_, key_, in.first(iv_len), true);
    if (!cipher) return base::fail(ss::layer_error(kLayer, std::move(cipher.error())));
    decrypter_ = std::move(*cipher);
  }
  const base::ByteSpan data = in.subspan(iv_len);
  if (auto opened = open_through(data); !opened) return base::fail(std::move(opened.error()));
  // With a 16-byte IV, a first input of 100 bytes gives offset 16 and length 84; later inputs give
  // offset 0 and their full length.
  return stream::Opened{.frame_len = in.size(), .payload_offset = iv_len, .payload_len = data.size()};
}

base::Result<> StreamCipherCodec::open_through(base::ByteSpan data) {
  // Needs the decrypter that open creates, so it can only follow an open that received the whole
  // IV.
  if (!decrypter_->apply(data)) return base::fail(keystream_exhausted());
  return {};
}

}  // namespace vexa::proto::ssr

// One direction's state of a stream cipher, built by kind from the method's
// key and an IV, and the one-shot form that datagrams use.
#pragma once

#include <expected>
#include <memory>

#include "base/buffer.hpp"
#include "proto/shadowsocks/cipher_error.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"

namespace vexa::proto::shadowsocks {

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // Transforms `data` in place, continuing the keystream, so a stream may
  // be cut into calls anywhere. False, with `data` untouched, when the
  // keystream left is shorter than `data`: the state is spent.
  virtual bool apply(base::ByteSpan data) = 0;
  // The keystream over from `iv` (the kind's IV length) under the same key,
  // as new_stream_cipher with that IV would start it, without building the
  // key schedule again. False when the kind cannot (its key comes from the
  // IV: RC4-MD5, XChaCha20's subkey): a new state is built instead.
  virtual bool restart(base::ConstByteSpan iv) = 0;
};

using StreamCipherPtr = std::unique_ptr<StreamCipher>;

// The kind's state under `key` and `iv`: KeyLength or NonceLength when they
// are not the kind's lengths (the key first). `decrypt` matters to the CFB
// kinds alone. The dummy kind gives the identity, whatever the lengths.
std::expected<StreamCipherPtr, CipherError> new_stream_cipher(StreamCipherKind kind, base::ConstByteSpan key,
                                                              base::ConstByteSpan iv, bool decrypt);

// A fresh state over `data` alone, wiped after; the lengths as above, both
// checked before anything is built. All kinds but CFB are their own
// inverse; the decrypt form is CFB's.
std::expected<void, CipherError> encrypt_in_place(StreamCipherKind kind, base::ConstByteSpan key,
                                                  base::ConstByteSpan iv, base::ByteSpan data);
std::expected<void, CipherError> decrypt_in_place(StreamCipherKind kind, base::ConstByteSpan key,
                                                  base::ConstByteSpan iv, base::ByteSpan data);

}  // namespace vexa::proto::shadowsocks

/*
 * Builds stream ciphers of different primitives behind one virtual interface. new_stream_cipher
 * checks the key and IV lengths, then picks a maker from a table by the kind's number; the maker
 * creates the primitive and boxes it in a KeystreamCipher. The one-shot functions go through the
 * same path, apply the state to one buffer and drop it. A primitive that could not be created
 * travels as a null pointer until new_stream_cipher turns it into an error.
 */
#include "proto/shadowsocks/stream_cipher.hpp"

#include <array>
#include <optional>
#include <utility>

#include "crypto/stream_cipher.hpp"

namespace vexa::proto::shadowsocks {

namespace {

// Any of the primitives behind the one interface. A primitive whose
// `apply` cannot run out (AES, RC4) answers true unless the library fails.
template <class Primitive>
class KeystreamCipher final : public StreamCipher {
 public:
  explicit KeystreamCipher(Primitive primitive) : primitive_(std::move(primitive)) {}
  bool apply(base::ByteSpan data) override {
    // Decided at compile time, so a primitive whose apply returns nothing and one that returns a
    // success flag both fit this template.
    if constexpr (std::is_void_v<decltype(primitive_.apply(data))>) {
      primitive_.apply(data);
      return true;
    } else {
      return primitive_.apply(data);
    }
  }
  bool restart(base::ConstByteSpan iv) override {
    // The requires test finds out whether the primitive has a restart at all; without one the
    // answer is false and the state is left as it was.
    if constexpr (requires { primitive_.restart(iv); }) return primitive_.restart(iv);
    else return false;
  }

 private:
  Primitive primitive_;
};

// Leaves the data as it is and accepts any IV, so the dummy kind can go through the same calls as
// a real cipher.
class IdentityCipher final : public StreamCipher {
 public:
  bool apply(base::ByteSpan) override { return true; }
  bool restart(base::ConstByteSpan) override { return true; }
};

template <class Primitive>
StreamCipherPtr boxed(std::optional<Primitive> primitive) {
  // An empty optional becomes null, which new_stream_cipher reports as an Aead fault.
  if (!primitive) return nullptr;
  return std::make_unique<KeystreamCipher<Primitive>>(std::move(*primitive));
}

using Make = StreamCipherPtr (*)(base::ConstByteSpan key, base::ConstByteSpan iv, bool decrypt);

// The direction is ignored because counter mode XORs the same keystream both ways.
StreamCipherPtr make_ctr(base::ConstByteSpan key, base::ConstByteSpan iv, bool) {
  return boxed(crypto::AesStream::create(crypto::AesStreamMode::Ctr, key, iv));
}
// CFB feeds back ciphertext, which is the output when encrypting but the input when decrypting, so
// here the direction selects the mode.
StreamCipherPtr make_cfb(base::ConstByteSpan key, base::ConstByteSpan iv, bool decrypt) {
  return boxed(crypto::AesStream::create(
      decrypt ? crypto::AesStreamMode::CfbDecrypt : crypto::AesStreamMode::CfbEncrypt, key, iv));
}
StreamCipherPtr make_rc4_md5(base::ConstByteSpan key, base::ConstByteSpan iv, bool) {
  // boxed can deduce its primitive only from an optional, hence the wrapping.
  return boxed(std::optional(crypto::rc4_md5(key, iv)));
}
StreamCipherPtr make_chacha_ietf(base::ConstByteSpan key, base::ConstByteSpan iv, bool) {
  return boxed(crypto::ChaCha20Stream::ietf(key, iv));
}
StreamCipherPtr make_xchacha(base::ConstByteSpan key, base::ConstByteSpan iv, bool) {
  return boxed(crypto::ChaCha20Stream::xchacha(key, iv));
}
StreamCipherPtr make_chacha_djb(base::ConstByteSpan key, base::ConstByteSpan iv, bool) {
  return boxed(crypto::ChaCha20Stream::djb(key, iv));
}
StreamCipherPtr make_identity(base::ConstByteSpan, base::ConstByteSpan, bool) {
  return std::make_unique<IdentityCipher>();
}

// Indexed by the kind's number.
constexpr std::array<Make, 11> kMakers = {
    make_ctr,     make_ctr,         make_ctr,     make_cfb,        make_cfb,      make_cfb,
    make_rc4_md5, make_chacha_ietf, make_xchacha, make_chacha_djb, make_identity,
};
// Ties the table's size to Dummy being the highest kind. It checks the count, not the order, so a
// row must be placed at its enumerator's number by hand.
static_assert(kMakers.size() == static_cast<std::size_t>(StreamCipherKind::Dummy) + 1);

std::optional<CipherError> length_fault(StreamCipherKind kind, base::ConstByteSpan key, base::ConstByteSpan iv) {
  // Comes before the length checks, so the dummy kind passes with any key and IV, empty ones
  // included.
  if (kind == StreamCipherKind::Dummy) return std::nullopt;
  if (key.size() != stream_cipher_key_len(kind))
    return CipherError::key_length(stream_cipher_key_len(kind), key.size());
  if (iv.size() != stream_cipher_iv_len(kind))
    return CipherError{CipherFault::NonceLength, stream_cipher_iv_len(kind), iv.size()};
  return std::nullopt;
}

std::expected<void, CipherError> apply_once(StreamCipherKind kind, base::ConstByteSpan key, base::ConstByteSpan iv,
                                            base::ByteSpan data, bool decrypt) {
  // A new state per call means the keystream starts from `iv` each time and nothing carries over
  // between datagrams.
  auto cipher = new_stream_cipher(kind, key, iv, decrypt);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  // A fresh keystream outlasts any buffer a caller can hold.
  if (!(*cipher)->apply(data)) return std::unexpected(CipherError{CipherFault::Aead});
  return {};
}

}  // namespace

std::expected<StreamCipherPtr, CipherError> new_stream_cipher(StreamCipherKind kind, base::ConstByteSpan key,
                                                              base::ConstByteSpan iv, bool decrypt) {
  // The makers rely on this check having run, and `kind` must be a declared enumerator because it
  // indexes the table directly.
  if (auto fault = length_fault(kind, key, iv)) return std::unexpected(std::move(*fault));
  StreamCipherPtr cipher = kMakers[static_cast<std::size_t>(kind)](key, iv, decrypt);
  // With the lengths right only the library can fail.
  if (!cipher) return std::unexpected(CipherError{CipherFault::Aead});
  return cipher;
}

std::expected<void, CipherError> encrypt_in_place(StreamCipherKind kind, base::ConstByteSpan key,
                                                  base::ConstByteSpan iv, base::ByteSpan data) {
  return apply_once(kind, key, iv, data, false);
}

std::expected<void, CipherError> decrypt_in_place(StreamCipherKind kind, base::ConstByteSpan key,
                                                  base::ConstByteSpan iv, base::ByteSpan data) {
  return apply_once(kind, key, iv, data, true);
}

}  // namespace vexa::proto::shadowsocks

// The cipher methods an entry of the Shadowsocks family may name, and what
// each one fixes: its kind and the lengths of its key and IV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::proto::shadowsocks {

// The AEAD methods. The numbers are fixed: protocols store the kind in one
// byte, Unsupported standing for a name that is no AEAD method.
enum class AeadKind : std::uint8_t {
  Aes128Gcm = 0,
  Aes256Gcm = 1,
  ChaCha20Poly1305 = 2,
  Unsupported = 3,
};

// The kind of one of the six AEAD method names (the three classic ones and
// their "2022-blake3-" forms), compared byte for byte: "AES-128-GCM" and a
// name with a trailing blank are Unsupported, and so is the chacha8 form.
AeadKind aead_kind_from_method(std::string_view method);

// The table's own copy of an AEAD method name, which lives as long as the
// program: settings keep it instead of a copy. Empty for any other name.
std::string_view aead_method_name(std::string_view method);

// 16 for the AES-128 kind, 32 for the others (Unsupported included).
std::size_t aead_key_len(AeadKind kind);

// A Shadowsocks 2022 method: the name starts with "2022-blake3-". This, not
// the kind, chooses the key schedule.
bool is_2022_method(std::string_view method);

// The stream ciphers. The numbers are fixed, as for AeadKind.
enum class StreamCipherKind : std::uint8_t {
  Aes128Ctr = 0,
  Aes192Ctr = 1,
  Aes256Ctr = 2,
  Aes128Cfb = 3,
  Aes192Cfb = 4,
  Aes256Cfb = 5,
  Rc4Md5 = 6,
  ChaCha20Ietf = 7,
  XChaCha20 = 8,
  ChaCha20 = 9,
  Dummy = 10,  // no cipher: bytes pass unchanged
};

// The kind of a stream cipher name, its ASCII letters compared without
// regard to case ("aes-256-cfb" and "AES-256-CFB" are one method); none for
// any other name, the empty one included. "none" is not a name here: the
// callers that take it for the dummy cipher say so themselves.
std::optional<StreamCipherKind> stream_cipher_from_name(std::string_view name);

// The method name as the table writes it ("AES-128-CTR", ..., "DUMMY").
std::string_view stream_cipher_name(StreamCipherKind kind);
// The key length the kind derives (16 for the dummy cipher, which never
// uses it) and the IV length it sends (0 for the dummy cipher).
std::size_t stream_cipher_key_len(StreamCipherKind kind);
std::size_t stream_cipher_iv_len(StreamCipherKind kind);

}  // namespace vexa::proto::shadowsocks

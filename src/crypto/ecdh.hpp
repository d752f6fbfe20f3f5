// Elliptic-curve Diffie-Hellman over X25519 (RFC 7748) and the NIST curves
// P-256, P-384 and P-521, with the encodings TLS key shares use: X25519
// keys as their 32 raw bytes, NIST public keys as uncompressed points
// (0x04, X, Y) and NIST shared secrets as the X coordinate.
//
// X25519 runs on libsodium: OpenSSL's EVP path fetches a key manager and a
// key exchange under its shared locks and takes the random generator's
// process-wide lock at every key, which costs a TLS handshake more than the
// curve arithmetic once every core makes keys at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/buffer.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace vexa::crypto {

enum class EcdhCurve : std::uint8_t {
  P256 = 0,
  P384 = 1,
  P521 = 2,
  X25519 = 3,
};

// 65, 97, 133 and 32 bytes.
std::size_t ecdh_public_len(EcdhCurve curve);
// 32, 48, 66 and 32 bytes.
std::size_t ecdh_secret_len(EcdhCurve curve);
inline constexpr std::size_t kMaxEcdhPublicLen = 133;
inline constexpr std::size_t kMaxEcdhSecretLen = 66;

class EcdhKey {
 public:
  // A fresh key pair from the library's generator; none when it fails.
  static std::optional<EcdhKey> generate(EcdhCurve curve);
  // A known private key: the 32 raw bytes of an X25519 key, or a NIST
  // curve's scalar big-endian (leading zero bytes allowed). For the NIST
  // curves the public key is not derived and reads as empty; such a key
  // serves agreements only. None for a key the curve does not take.
  static std::optional<EcdhKey> from_private(EcdhCurve curve, base::ConstByteSpan private_key);

  EcdhCurve curve() const { return curve_; }
  base::ConstByteSpan public_key() const { return base::ConstByteSpan(public_.data(), public_len_); }

  // The shared secret with the peer's public key into `out`
  // (ecdh_secret_len bytes). False when the peer key is not a key of this
  // curve in its encoding (a NIST point off the curve or not uncompressed),
  // when the agreement fails, and for an X25519 result of all zeros (a
  // peer key of small order).
  bool agree(base::ConstByteSpan peer_public, base::ByteSpan out) const;

 private:
  // The library clears private key material when it frees the key.
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  // An X25519 private key; wiped when freed.
  struct X25519Secret;
  struct SecretFree {
    void operator()(X25519Secret* secret) const;
  };
  EcdhKey(EcdhCurve curve, evp_pkey_st* key) : curve_(curve), key_(key) {}
  static std::optional<EcdhKey> x25519_from(base::ConstByteSpan private_key);
  bool fill_public();

  EcdhCurve curve_;
  std::unique_ptr<evp_pkey_st, Free> key_;            // the NIST curves
  std::unique_ptr<X25519Secret, SecretFree> x25519_;  // X25519
  std::array<std::uint8_t, kMaxEcdhPublicLen> public_{};
  std::size_t public_len_ = 0;
};

}  // namespace vexa::crypto
